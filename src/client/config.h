// The assignment record: what the server has told the client so far.
#pragma once

#include <vector>

#include "capsule/records.h"
#include "netip/netip.h"

namespace client {

struct Config {
  // From ADDRESS_ASSIGN, in capsule order, without 0.0.0.0/32 and ::/128.
  std::vector<netip::Prefix> Addresses;
  // From ROUTE_ADVERTISEMENT, in capsule order.
  std::vector<capsule::RouteRange> Routes;
  // From the DNS assign capsule, in capsule order.
  std::vector<capsule::DNSAssignment> DNS;

  // A deep copy: holders may keep and change it.
  Config clone() const { return *this; }

  bool operator==(const Config&) const = default;
};

}  // namespace client
