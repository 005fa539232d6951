// Helpers for the engine tests: addresses, assignments, IP packets and
// fake sessions.
#pragma once

#include <gtest/gtest.h>

#include "fakes.h"
#include "packet/packet.h"

namespace enginetest {

inline netip::Addr A(std::string_view s) {
  return netip::Addr::Parse(s).value();
}
inline netip::Prefix P(std::string_view s) {
  return netip::Prefix::Parse(s).value();
}

inline capsule::RouteRange Range(std::string_view start, std::string_view end) {
  return capsule::RouteRange{A(start), A(end), 0};
}

// Assigned 10.8.0.2/32, everything routed, one plain DNS server.
inline client::Config Assignment(std::vector<netip::Prefix> addrs = {P("10.8.0.2/32")}) {
  client::Config c;
  c.Addresses = std::move(addrs);
  c.Routes = {Range("0.0.0.0", "255.255.255.255")};
  capsule::Nameserver ns;
  ns.IPv4 = {A("10.8.0.53")};
  c.DNS = {capsule::DNSAssignment{{ns}, {}, {}}};
  return c;
}

// An IPv4 packet of `size` bytes (at least 20) from src to dst, protocol 17.
inline Bytes IPv4(std::string_view src, std::string_view dst, std::size_t size = 60) {
  Bytes p(size);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  auto s = A(src).As4(), d = A(dst).As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

// An IPv4 TCP SYN with one MSS option and a valid TCP checksum.
inline Bytes SYN(std::string_view src, std::string_view dst, std::uint16_t mss) {
  Bytes p = IPv4(src, dst, 20 + 24);
  p[9] = 6;
  std::uint8_t* t = p.data() + 20;
  t[12] = 6 << 4;  // data offset 6 words
  t[13] = 0x02;    // SYN
  t[20] = 2;
  t[21] = 4;
  t[22] = static_cast<std::uint8_t>(mss >> 8);
  t[23] = static_cast<std::uint8_t>(mss);
  const auto sum = packet::PseudoHeaderSum(A(src), A(dst), 6, 24);
  const auto c = packet::Checksum(std::span(t, 24), sum);
  t[16] = static_cast<std::uint8_t>(c >> 8);
  t[17] = static_cast<std::uint8_t>(c);
  return p;
}

inline std::shared_ptr<FakeSessionState> NewSession(client::Config cfg = Assignment(),
                                                    client::Transport t = client::Transport::H2) {
  auto s = std::make_shared<FakeSessionState>();
  s->config = std::move(cfg);
  s->transport = t;
  return s;
}

}  // namespace enginetest
