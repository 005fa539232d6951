// The DNS servers a tunnel server offers, as the engine reports and logs
// them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "capsule/records.h"
#include "netip/netip.h"
#include "slog/slog.h"

namespace engine {

// The addresses of the plain DNS nameservers, nameservers by priority
// (lowest first, stable) within each assignment, IPv4 before IPv6.
// Nameservers offering encrypted DNS are left out.
std::vector<netip::Addr> dnsAddrs(std::span<const capsule::DNSAssignment> dns);

// The protocol a nameserver's service parameters name: "dns" without an ALPN
// parameter, "https" for exactly "h2" or "h3", "tls" for exactly "dot", else
// "alpn" and the raw ALPN value quoted.
std::string dnsProtocol(const std::map<std::uint16_t, std::vector<std::uint8_t>>& params);

// Logs every offered nameserver, in the order the server sent them.
void logDNS(const slog::Logger& log, std::span<const capsule::DNSAssignment> dns);

}  // namespace engine
