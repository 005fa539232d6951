// Route arithmetic of a tunnel: the server's advertised address ranges as
// prefixes, default routes as two halves, the tunnel's own subnets, and
// whether prefixes are covered by what the server routes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "capsule/records.h"
#include "netip/netip.h"

namespace engine {

// The order of prefixes in device settings: by network address (IPv4 before
// IPv6, then numerically), then by length (shorter first), then by the full
// address.
bool prefixLess(const netip::Prefix& a, const netip::Prefix& b);

// A copy of the list in prefix order.
std::vector<netip::Prefix> sortedPrefixes(std::span<const netip::Prefix> list);

// The routes for the device: the local routes (host bits cleared) plus the
// tunnel's own subnets when local routes are present, the advertised
// prefixes otherwise; a /0 becomes its two halves; sorted, without duplicates.
std::vector<netip::Prefix> routePrefixes(std::span<const capsule::RouteRange> ranges,
                                         const std::optional<std::vector<netip::Prefix>>& local,
                                         std::span<const netip::Prefix> addresses);

// The two /1 halves of a /0 prefix, so that a default route never replaces
// the system's own.
std::array<netip::Prefix, 2> halves(const netip::Prefix& all);

// The prefixes of the ranges that hold every IP protocol, in order. Ranges
// for one protocol only are not routed.
std::vector<netip::Prefix> advertisedPrefixes(std::span<const capsule::RouteRange> ranges);

// The fewest prefixes covering exactly start..end, ascending; none when the
// addresses are invalid, of different families or end is before start.
std::vector<netip::Prefix> rangePrefixes(const netip::Addr& start, const netip::Addr& end);

// The most prefixes of one address family a server's advertised ranges may
// turn into. One advertisement (64 KiB) can describe some 450,000 prefixes;
// real networks route tens or hundreds, large split tunnels a few thousand,
// and each prefix costs the system a route. Beyond this the assignment is
// refused rather than installed.
inline constexpr std::size_t kMaxRoutes = 10000;

// Fails with "too many routes: %d (at most %d)" when the ranges that hold
// every IP protocol give more than kMaxRoutes prefixes of one family (a /0
// counting as its two halves). Counts without making the prefixes, so any
// advertisement is answered quickly.
base::Result<void> checkRouteCount(std::span<const capsule::RouteRange> ranges);

// For each assigned prefix, the longest advertised prefix (never a /0) that
// holds its address: the subnets that stay routed when local routes replace
// the advertised ones.
std::vector<netip::Prefix> ownSubnets(std::span<const capsule::RouteRange> ranges,
                                      std::span<const netip::Prefix> addresses);

// The allowed prefixes (host bits cleared) that the advertised ranges do not
// cover entirely, in order.
std::vector<netip::Prefix> notRouted(std::span<const capsule::RouteRange> ranges,
                                     std::span<const netip::Prefix> allowed);

// Whether the union of the list covers every address of the prefix; the
// work grows with the list's length only, not with how finely it is split.
bool covered(const netip::Prefix& p, std::span<const netip::Prefix> list);

// The two halves of a prefix shorter than its family's bit length: same
// network address, and the network address with the next bit set.
std::array<netip::Prefix, 2> split(const netip::Prefix& p);

// Whether the routes hold both halves of the IPv4 or of the IPv6 address
// space.
bool fullTunnel(std::span<const netip::Prefix> routes);

}  // namespace engine
