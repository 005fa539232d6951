// The DNS servers a CONNECT-IP server offers: the records of its DNS
// assignments and what a nameserver's service parameters say about how to
// reach it. The capsule codec fills these records; the engine reports them and
// sysdns turns them into the DNS the system uses, both through the one
// decoder here, so that what is reported is what is applied.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "netip/netip.h"

namespace dnsoffer {

// SVCB parameter key to raw value; empty when a nameserver has no parameters.
using Params = std::map<std::uint16_t, std::vector<std::uint8_t>>;

// The SVCB parameter keys read here.
inline constexpr std::uint16_t kKeyALPN = 1;
inline constexpr std::uint16_t kKeyPort = 3;
inline constexpr std::uint16_t kKeyDoHPath = 7;  // the DNS-over-HTTPS path template

struct Nameserver {
  std::uint16_t Priority = 0;
  std::vector<netip::Addr> IPv4;
  std::vector<netip::Addr> IPv6;
  std::string AuthDomain;
  dnsoffer::Params Params;

  bool operator==(const Nameserver&) const = default;
};

struct DNSAssignment {
  std::vector<Nameserver> Nameservers;
  std::vector<std::string> InternalDomains;
  std::vector<std::string> SearchDomains;

  bool operator==(const DNSAssignment&) const = default;
};

// The transport of a DNS server.
enum class Proto : std::uint8_t {
  kDNS = 0,    // plain DNS, port 53 by default: no ALPN parameter
  kTLS = 1,    // DNS over TLS (ALPN "dot")
  kHTTPS = 2,  // DNS over HTTPS (ALPN "h2" or "h3")
  kOther = 3,  // an ALPN list naming none of these (or cut short); no system here speaks it
};

// "dns", "tls" or "https"; kOther prints as "dns".
std::string_view String(Proto p);

// What the SVCB parameters alpn (1), port (3) and dohpath (7) of a
// nameserver say: its protocol, its port (0 when not given as exactly 2
// bytes) and, for DNS over HTTPS, its path template. The ALPN value is a list
// of length-prefixed ids; the first of "h2", "h3" and "dot" decides, and the
// list ends early at an entry that runs past the value.
struct ServiceParams {
  dnsoffer::Proto Proto = Proto::kDNS;
  std::uint16_t Port = 0;
  std::string Path;

  bool operator==(const ServiceParams&) const = default;
};
ServiceParams DecodeServiceParams(const Params& params);

}  // namespace dnsoffer
