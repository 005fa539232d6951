// The DNS servers a tunnel server offers, as the engine reports and logs
// them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "capsule/records.h"
#include "netip/netip.h"
#include "slog/slog.h"

namespace engine {

// The addresses of the plain DNS nameservers (those without an ALPN
// parameter), nameservers by priority (lowest first, stable) within each
// assignment, IPv4 before IPv6. Nameservers offering encrypted DNS, or only
// protocols nothing here speaks, are left out: they are not plain DNS servers.
std::vector<netip::Addr> dnsAddrs(std::span<const capsule::DNSAssignment> dns);

// The protocol a nameserver's service parameters name, decoded as sysdns
// applies them: "dns" without an ALPN parameter, "https" or "tls" when the
// ALPN list names DNS over HTTPS or TLS first, else "alpn" and the raw ALPN
// value quoted.
std::string dnsProtocol(const dnsoffer::Params& params);

// Logs every offered nameserver, in the order the server sent them.
void logDNS(const slog::Logger& log, std::span<const capsule::DNSAssignment> dns);

}  // namespace engine
