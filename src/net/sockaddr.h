// Conversions between our addresses and the system's socket addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/socket_api.h"
#include "netip/netip.h"

namespace net::sys {

// Fills `ss` with the address and port; returns the length to pass to the
// system.
int ToSockaddr(const netip::AddrPort& ap, sockaddr_storage& ss);
// The address and port in `ss`; an invalid value for other families.
netip::AddrPort FromSockaddr(const sockaddr_storage& ss);

// IPv6 zones, which each platform names its own way.
std::uint32_t zoneIndex(const std::string& zone);
std::string zoneName(std::uint32_t index);

// Prepares the system's socket library for use (once; no-op where none is
// needed).
void Startup();

}  // namespace net::sys
