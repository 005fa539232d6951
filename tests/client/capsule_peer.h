// The server's end of a capsule stream in tests: sends capsules built with
// the capsule encoders, reads what the client sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/records.h"
#include "net/bufreader.h"
#include "net/conn.h"

namespace client::testing {

using Bytes = std::vector<std::uint8_t>;

inline netip::Addr A(const char* s) {
  return *netip::Addr::Parse(s);
}
inline netip::Prefix P(const char* s) {
  return *netip::Prefix::Parse(s);
}

inline Bytes AddressAssign(std::vector<capsule::AssignedPrefix> p) {
  Bytes b;
  capsule::AppendAddressAssign(b, p);
  return b;
}
inline Bytes Routes(std::vector<capsule::RouteRange> r) {
  Bytes b;
  capsule::AppendRouteAdvertisement(b, r);
  return b;
}
inline Bytes DNSAssign(std::vector<capsule::DNSAssignment> d) {
  Bytes b;
  capsule::AppendDNSAssign(b, d);
  return b;
}
inline Bytes Datagram(const Bytes& packet) {
  Bytes b;
  capsule::AppendDatagram(b, packet);
  return b;
}
inline Bytes Capsule(std::uint64_t type, const Bytes& value) {
  Bytes b;
  capsule::AppendCapsule(b, type, value);
  return b;
}

inline const std::vector<capsule::AssignedPrefix> kAddrs = {{0, P("10.0.0.7/32")}};
inline const std::vector<capsule::RouteRange> kRoutes = {{A("0.0.0.0"), A("255.255.255.255"), 0}};

class Peer {
 public:
  explicit Peer(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)), r_(*conn_) {
    // No test waits on the client for long.
    conn_->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  }

  void Send(const Bytes& b) { EXPECT_TRUE(conn_->Write(b)); }
  void Send(const std::string& s) { Send(Bytes(s.begin(), s.end())); }
  // The next capsule the client sent.
  capsule::Capsule Next() {
    auto c = capsule::Read(r_, buf_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : capsule::Capsule{~std::uint64_t{0}, {}};
  }
  // The bytes up to and including the first empty line.
  std::string ReadHeader() {
    std::string out;
    while (out.size() < 65536 && !out.ends_with("\r\n\r\n")) {
      auto b = r_.ReadByte();
      if (!b) break;
      out += static_cast<char>(*b);
    }
    return out;
  }
  // True when the client closed its end (nothing more arrives).
  bool SeesEnd() {
    Bytes one(1);
    auto n = r_.Read(one);
    return !n && n.error().SameAs(net::kEOF);
  }
  net::Conn& Conn() { return *conn_; }

 private:
  std::unique_ptr<net::Conn> conn_;
  net::BufReader r_;
  Bytes buf_;
};

}  // namespace client::testing
