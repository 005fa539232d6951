// The configuration capsules a CONNECT-IP server sends: address assignments,
// route advertisements and DNS assignments, as records, with their parsers and
// encoders.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dnsoffer/dnsoffer.h"
#include "netip/netip.h"

namespace capsule {

// One entry of an ADDRESS_ASSIGN capsule.
struct AssignedPrefix {
  std::uint64_t RequestID = 0;
  netip::Prefix Prefix;

  std::string String() const;
  bool operator==(const AssignedPrefix&) const = default;
};

// One range of a ROUTE_ADVERTISEMENT capsule: Start and End of one family.
struct RouteRange {
  netip::Addr Start;
  netip::Addr End;
  std::uint8_t Protocol = 0;  // 0: all protocols

  std::string String() const;
  bool operator==(const RouteRange&) const = default;
};

// The records of a DNS_ASSIGN capsule.
using dnsoffer::DNSAssignment;
using dnsoffer::Nameserver;

// Parse the value of one capsule. Failures wrap kMalformed and name the
// field that did not parse.
base::Result<std::vector<AssignedPrefix>> ParseAddressAssign(std::span<const std::uint8_t> value);
base::Result<std::vector<RouteRange>> ParseRouteAdvertisement(std::span<const std::uint8_t> value);
base::Result<std::vector<DNSAssignment>> ParseDNSAssign(std::span<const std::uint8_t> value);

// Append one whole capsule (type, length, value). Addresses must be of the
// family their field names (a range's End of its Start's family) and parameter
// values at most 65535 bytes long. An invalid address is written as IP version
// 0 without address bytes, which no reader accepts.
void AppendAddressAssign(std::vector<std::uint8_t>& out, std::span<const AssignedPrefix> prefixes);
void AppendRouteAdvertisement(std::vector<std::uint8_t>& out, std::span<const RouteRange> routes);
void AppendDNSAssign(std::vector<std::uint8_t>& out, std::span<const DNSAssignment> dns);

}  // namespace capsule
