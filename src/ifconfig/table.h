// The platform-independent half of the routing-table operations: checking
// the prefixes and routes handed in, and choosing among the routes a
// platform lists; and the one route writer each platform supplies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ifconfig/ifconfig.h"
#include "netip/netip.h"

namespace ifconfig {

// One route as the choosing logic sees it.
struct routeRow {
  netip::Prefix dst;    // masked
  netip::Addr gateway;  // invalid: on-link
  int index = 0;        // the interface's index
  std::uint32_t metric = 0;

  bool operator==(const routeRow&) const = default;
};

// The prefix, masked, or "invalid prefix" / "prefix %s: zones and
// IPv4-mapped addresses are not supported".
base::Result<netip::Prefix> checkPrefix(const netip::Prefix& prefix);
// The same for a single-address prefix ("prefix %s is not a single address").
base::Result<netip::Prefix> checkHost(const netip::Prefix& prefix);

// "ifconfig: OP on IFACE: cause".
base::Error wrap(std::string_view op, std::string_view iface, const base::Error& cause);

// The default route on the interface with the lowest metric; the first
// listed among equals.
std::optional<routeRow> bestDefault(std::span<const routeRow> rows, int index);

// The default routes ordered by metric, lowest first, the listed order kept
// among equals.
std::vector<routeRow> defaultCandidates(std::span<const routeRow> rows);

// For each destination, the interface indexes of its routes, each once, in
// first-seen order.
std::map<netip::Prefix, std::vector<int>> routeIndexes(std::span<const routeRow> rows);

// The rows by destination, each group in the listed order.
std::map<netip::Prefix, std::vector<routeRow>> byDestination(std::span<const routeRow> rows);

// The routes for the same destination on the interface whose gateway is
// another one (zones left out of the comparison).
std::vector<routeRow> otherGateways(std::span<const routeRow> rows, const netip::Prefix& dst,
                                    int index, const netip::Addr& gateway);

// A route of a batch, checked: its masked destination, whether it is
// written as a host route, and the operation its errors name ("add route
// P", "delete host route P"). A bad destination gives the route's error,
// wrapped.
struct checkedRoute {
  netip::Prefix dst;
  bool host = false;
  std::string op;
};
base::Result<checkedRoute> checkRoute(const Route& r, bool add, bool hosts);

// The platform's writing of routes, behind AddRoutes, DeleteRoutes and the
// single-route operations. With `hosts`, every route is a host route of a
// single address (AddHostRoute, DeleteHostRoute); otherwise a route with a
// gateway is a host route of any length and one without an on-link route.
Outcomes writeRoutes(const base::Context& ctx, bool add, std::span<const Route> routes, bool hosts);

}  // namespace ifconfig
