/*
 * Builds the dial function handed to tunnels: the network name picks an ICMP, UDP or TCP socket,
 * and everything else is refused. Each call parses its own address and shares nothing but the
 * captured control function, which goes to all three kinds of socket.
 */
#include "direct/dial.h"

#include "base/fmt.h"
#include "net/datagram.h"

namespace direct {

Dial SystemDial(net::ControlFunc control) {
  return [control = std::move(control)](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    if (network == "ip4:icmp" || network == "ip6:ipv6-icmp") {
      auto ip = netip::Addr::Parse(address);
      if (!ip) return base::Fail(ip.error());
      if (ip->Unmap().Is4() != (network == "ip4:icmp")) {
        return base::Fail(
            base::Errorf("dial %s %s: address of the wrong family", network, address));
      }
      return net::DialICMP(ctx, *ip, control);
    }
    if (network != "tcp" && network != "udp") {
      return base::Fail(base::Errorf("dial %s: unknown network", network));
    }
    auto to = netip::AddrPort::Parse(address);
    if (!to) return base::Fail(to.error());
    if (network == "udp") return net::DialUDP(ctx, *to, control);
    net::Dialer d;
    d.Control = control;
    auto c = d.DialTCP(ctx, *to);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  };
}

}  // namespace direct
