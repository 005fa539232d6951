// What a tunnel sees of the shared direct stack. A tunnel in userspace rules
// mode attaches one NIC with its addresses, its MTU, the operation that writes
// a packet to its device and the operation that dials connections leaving by
// the physical interface; it then injects every packet bound for a `direct`
// destination into that NIC, and the stack relays the packet's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "netip/netip.h"

namespace direct {

// Dials one outbound connection: network "tcp" or "udp" with a host:port
// address (IPv6 in brackets), or "ip4:icmp" / "ip6:ipv6-icmp" with a bare
// address. A datagram connection reads and writes one datagram per call.
using Dial = std::function<base::Result<std::unique_ptr<net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// Writes one IP packet to the tunnel's device.
using WritePacket = std::function<base::Result<void>(std::span<const std::uint8_t> packet)>;

// One tunnel's attachment to the stack.
class NIC {
 public:
  virtual ~NIC() = default;
  // Hands one outbound IP packet of the tunnel to the stack. The bytes are
  // copied; the caller may reuse its buffer at once. Never blocks on the
  // network.
  virtual void Inject(std::span<const std::uint8_t> packet) = 0;
  // Detaches the tunnel: ends its relays and its output. Idempotent.
  virtual void Close() = 0;
};

// The stack shared by every tunnel of the process.
class Stack {
 public:
  virtual ~Stack() = default;
  virtual base::Result<std::shared_ptr<NIC>> Attach(const std::vector<netip::Addr>& addrs, int mtu,
                                                    WritePacket write, Dial dial) = 0;
};

}  // namespace direct
