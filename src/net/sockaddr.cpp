/*
 * Converts addresses and ports to and from the system's socket structures. Ports switch between
 * host and network byte order, address bytes are copied unchanged, and IPv6 zones become numeric
 * scope ids and back.
 */
#include "net/sockaddr.h"

#include <array>
#include <cstring>

namespace net::sys {

int ToSockaddr(const netip::AddrPort& ap, sockaddr_storage& ss) {
  // Clears the fields not set below, among them the scope id of an address without a zone.
  std::memset(&ss, 0, sizeof ss);
  const netip::Addr& a = ap.Addr();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    // Port 443 is 0x01BB and is stored as the bytes 01 BB on any machine.
    sin->sin_port = htons(ap.Port());
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.Port());
  auto b = a.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  if (!a.Zone().empty()) sin6->sin6_scope_id = zoneIndex(std::string(a.Zone()));
  return sizeof(sockaddr_in6);
}

netip::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return netip::AddrPort(netip::Addr::From4(b), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    netip::Addr a = netip::Addr::From16(b);
    // Scope id 0 means no zone, matching what ToSockaddr writes for an address without one.
    if (sin6->sin6_scope_id != 0) a = a.WithZone(zoneName(sin6->sin6_scope_id));
    return netip::AddrPort(a, ntohs(sin6->sin6_port));
  }
  return {};
}

}  // namespace net::sys
