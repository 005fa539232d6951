// The DNS a tunnel wants the system to use, independent of how a platform
// applies it, and its derivation from the DNS servers a CONNECT-IP server
// offers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnsoffer/dnsoffer.h"
#include "netip/netip.h"

namespace sysdns {

// The transport of a DNS server, as the server's offer names it.
using dnsoffer::Proto;
using dnsoffer::String;

struct Server {
  netip::Addr Addr;
  sysdns::Proto Proto = Proto::kDNS;
  std::uint16_t Port = 0;  // 0: the protocol's default
  std::string Name;        // the name the server's certificate carries; empty for plain DNS
  std::string Path;        // DNS over HTTPS: the URI path template (dohpath)

  // "https://dns.example@192.0.2.53", "dns://192.0.2.53"; port and path are
  // not shown.
  std::string String() const;
  bool operator==(const Server&) const = default;
};

struct Config {
  std::vector<Server> Servers;       // in order of preference, without duplicates
  std::vector<std::string> Domains;  // names resolved by these servers; "" is every name
  std::vector<std::string> Search;   // suffixes appended to short names

  // No servers (domains and search suffixes alone do not count).
  bool IsZero() const { return Servers.empty(); }
  // Domains holds the empty name.
  bool AllNames() const;
  // Same servers, domains and search suffixes, in the same order.
  bool Equal(const Config& o) const { return *this == o; }
  bool operator==(const Config&) const = default;
};

// The servers a CONNECT-IP server offered, as one Config: nameservers by
// priority within each assignment, IPv4 addresses before IPv6, duplicates
// dropped. With allNames (the tunnel takes every route) the servers serve
// every name; otherwise only the offered internal domains, and with none of
// those the result is the zero Config.
Config Offered(std::span<const dnsoffer::DNSAssignment> dns, bool allNames);

}  // namespace sysdns
