// A CONNECT-IP client (RFC 9484) over HTTP/3: the extended CONNECT request,
// the server's address assignments, route advertisements and DNS
// configurations from the capsules on the request stream, and IP packets in
// HTTP datagrams with context ID 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"
#include "capsule/records.h"
#include "http3/conn.h"
#include "quic/conn.h"

namespace connectip {

// The detail of a Dial error for a response that did not open the tunnel.
struct ResponseError {
  int Status = 0;
  std::vector<http3::HeaderField> Fields;
};

// The MTU reported to senders of packets too large for one datagram.
inline constexpr int kMinMTU = 1280;

// Checks `uri` as a URI template (RFC 6570) without variables: a template
// whose text holds an expression or a character no template allows fails.
base::Result<void> ParseTemplate(std::string_view uri);

class Conn {
 public:
  // Sends the extended CONNECT request over the QUIC connection (ALPN "h3"):
  // :method CONNECT, :protocol connect-ip, :scheme https, the authority and
  // path, "capsule-protocol: ?1", then `extra`. Waits under ctx for the
  // server's SETTINGS, which must enable extended CONNECT and HTTP datagrams
  // (and the QUIC connection must carry datagrams), then for the response;
  // any 2xx status opens the tunnel, others fail with a ResponseError detail.
  // On failure the HTTP/3 connection is closed.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                                  std::shared_ptr<quic::Conn> qc,
                                                  std::string_view authority, std::string_view path,
                                                  std::vector<http3::HeaderField> extra);
  ~Conn();  // Close()
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The response's header fields.
  const std::vector<http3::HeaderField>& Response() const { return response_; }

  // The next IP packet from the server, copied into buf (cut to its size);
  // returns the bytes copied. One reader at a time.
  base::Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf);
  // Whether a packet has arrived that ReadPacket returns without waiting.
  bool Pending() const;
  // Sends one IP packet. Packets that may not go through the tunnel (not IP,
  // or from an address the server did not assign) are dropped without error.
  // A packet too large for one datagram is dropped too and answered with an
  // ICMP or ICMPv6 "too big" message reporting kMinMTU, returned for the
  // sender.
  base::Result<std::vector<std::uint8_t>> WritePacket(std::span<const std::uint8_t> packet);

  // Wait for the server's next address assignment, route advertisement or
  // DNS configuration (the newest when several came since the last call);
  // fail once the connection has ended.
  base::Result<std::vector<capsule::AssignedPrefix>> LocalPrefixes();
  base::Result<std::vector<capsule::RouteRange>> Routes();
  base::Result<std::vector<capsule::DNSAssignment>> DNS();

  // Closed once the tunnel has ended (Close, the connection's end, or a
  // malformed capsule); Err() then tells why.
  const base::Signal& Ended() const { return ended_; }
  std::optional<base::Error> Err() const;

  // Ends the tunnel's request stream and stops the capsule reader. The QUIC
  // connection stays with its owners (destroying this closes the HTTP/3
  // connection). Later calls return the first result.
  base::Result<void> Close();

 private:
  Conn(std::unique_ptr<http3::Conn> h3, std::unique_ptr<http3::Stream> stream,
       std::vector<http3::HeaderField> response);
  void readCapsules();
  // Ends the tunnel with err; the first error is kept.
  void fail(const base::Error& err);
  template <class T>
  base::Result<T> next(base::Slot<T>& slot);
  base::Error endError();

  std::unique_ptr<http3::Conn> h3_;
  std::unique_ptr<http3::Stream> stream_;
  std::vector<http3::HeaderField> response_;

  mutable std::mutex mu_;
  std::vector<netip::Prefix> assigned_;  // the sources packets may come from
  std::optional<base::Error> err_;
  base::Signal ended_;
  base::Slot<std::vector<capsule::AssignedPrefix>> prefixes_;
  base::Slot<std::vector<capsule::RouteRange>> routes_;
  base::Slot<std::vector<capsule::DNSAssignment>> dns_;

  std::vector<std::uint8_t> rbuf_ = std::vector<std::uint8_t>(65536);  // ReadPacket's
  std::once_flag closeOnce_;
  std::thread reader_;
};

}  // namespace connectip
