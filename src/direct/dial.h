// A Dial over the system's own sockets, for the outbound side of the relays.
#pragma once

#include "direct/nic.h"
#include "net/dial.h"

namespace direct {

// Dials "tcp" and "udp" to an IP address and port ("192.0.2.1:80",
// "[2001:db8::1]:53"; names are not resolved), and "ip4:icmp" and
// "ip6:ipv6-icmp" to a bare IP address; ICMP connections read only messages
// from that address, without the IP header. `control` (may be empty) runs on
// every socket before it connects: it binds the socket to an interface or
// marks it.
Dial SystemDial(net::ControlFunc control = {});

}  // namespace direct
