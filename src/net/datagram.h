// Connected datagram sockets as connections: UDP, and ICMP for sending echo
// requests. Each Read takes one datagram, each Write sends one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/dial.h"
#include "netip/netip.h"

namespace net {

class PolledSocket;

class DatagramConn final : public Conn {
 public:
  explicit DatagramConn(std::shared_ptr<PolledSocket> s) : s_(std::move(s)) {}

  // One datagram, cut to the buffer; an empty datagram reads as 0 bytes.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<void> Write(std::span<const std::uint8_t> buf) override;
  base::Result<void> Close() override;
  void SetDeadline(Deadline d) override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;

 private:
  std::shared_ptr<PolledSocket> s_;
};

// A UDP socket connected to `address` ("udp4" for IPv4 and IPv4-mapped
// addresses, else "udp6"), `control` applied to it first. Errors read
// "dial NETWORK ADDRESS: cause".
base::Result<std::unique_ptr<Conn>> DialUDP(const base::Context& ctx,
                                            const netip::AddrPort& address,
                                            const ControlFunc& control);

// An ICMP (IPv4) or ICMPv6 socket connected to `address`, `control` (with
// the network "ip4:icmp" or "ip6:ipv6-icmp") applied first. Reads carry
// ICMP messages without the IP header, only from `address`. A raw socket
// where the system allows one, else a ping socket; the system then puts its
// own identifier into echo requests, and the connection puts the caller's
// back into what it reads. Errors read "dial NETWORK ADDRESS: cause".
base::Result<std::unique_ptr<Conn>> DialICMP(const base::Context& ctx, const netip::Addr& address,
                                             const ControlFunc& control);

}  // namespace net
