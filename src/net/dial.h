// Dialing TCP with a hook on the raw socket before it connects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "netip/netip.h"

namespace net {

// A socket control function: called with the network ("tcp4", "tcp6", "udp4"
// or "udp6"), the address to connect to and the raw socket, before the socket
// connects; an error aborts the connection.
using ControlFunc = std::function<base::Result<void>(
    std::string_view network, const netip::AddrPort& address, RawSocket socket)>;

// TCP keep-alive probes: the first after Idle without traffic, then every
// Interval, giving up after Count unanswered probes.
struct KeepAlive {
  bool Enable = false;  // off: the system's default
  std::chrono::seconds Idle{15};
  std::chrono::seconds Interval{5};
  int Count = 3;
};

struct Dialer {
  ControlFunc Control;  // none: sockets are used as made
  net::KeepAlive KeepAlive;

  // Connects to `address` ("tcp4" for IPv4 and IPv4-mapped addresses, which
  // are dialed as IPv4, "tcp6" otherwise). Ends with the context's error when
  // the context ends first. Errors read "dial NETWORK ADDRESS: cause".
  base::Result<std::unique_ptr<TCPConn>> DialTCP(const base::Context& ctx,
                                                 const netip::AddrPort& address) const;
};

}  // namespace net
