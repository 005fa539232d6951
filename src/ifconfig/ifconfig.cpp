/*
 * Holds the parts of route handling that need no system call: checking prefixes, sorting and
 * grouping table rows, and wording errors. The single-route calls build a batch of one for
 * writeRoutes, which runs checkRoute on each route before writing, and then unpack the one
 * outcome. Queries read the table into rows first and pass them to the helpers here. Nothing is
 * kept between calls.
 */
#include "ifconfig/ifconfig.h"

#include <algorithm>

#include "base/fmt.h"
#include "ifconfig/table.h"

namespace ifconfig {

const base::Error kNoDefaultRoute("ifconfig: no default route");
// Has no "ifconfig: " of its own, since AddAddr passes it through wrap, which puts that in front.
const base::Error kAddrNotReady("the system did not put the address in use");

base::Result<netip::Prefix> checkPrefix(const netip::Prefix& prefix) {
  if (!prefix.IsValid()) return base::Fail(base::Error("invalid prefix"));
  if (!prefix.Addr().Zone().empty() || prefix.Addr().Is4In6()) {
    return base::Fail(
        base::Errorf("prefix %s: zones and IPv4-mapped addresses are not supported", prefix));
  }
  return prefix.Masked();
}

base::Result<netip::Prefix> checkHost(const netip::Prefix& prefix) {
  auto p = checkPrefix(prefix);
  if (!p) return p;
  if (!p->IsSingleIP()) return base::Fail(base::Errorf("prefix %s is not a single address", *p));
  return p;
}

base::Error wrap(std::string_view op, std::string_view iface, const base::Error& cause) {
  return base::Errorf("ifconfig: %s on %s: %w", op, iface, cause);
}

std::optional<routeRow> bestDefault(std::span<const routeRow> rows, int index) {
  std::optional<routeRow> best;
  for (const routeRow& r : rows) {
    if (r.dst.Bits() != 0 || r.index != index) continue;
    // The strict comparison keeps the earlier row on a tie: of metrics 100, 50, 50 the second row
    // wins.
    if (!best || r.metric < best->metric) best = r;
  }
  return best;
}

std::vector<routeRow> defaultCandidates(std::span<const routeRow> rows) {
  std::vector<routeRow> out;
  for (const routeRow& r : rows) {
    if (r.dst.Bits() == 0) out.push_back(r);
  }
  // Stable, so routes of equal metric stay in table order; DefaultInterface takes the first one
  // whose interface qualifies.
  std::stable_sort(out.begin(), out.end(),
                   [](const routeRow& a, const routeRow& b) { return a.metric < b.metric; });
  return out;
}

std::map<netip::Prefix, std::vector<int>> routeIndexes(std::span<const routeRow> rows) {
  std::map<netip::Prefix, std::vector<int>> out;
  for (const routeRow& r : rows) {
    // A destination has a handful of routes: the list stays short.
    auto& indexes = out[r.dst];
    if (std::find(indexes.begin(), indexes.end(), r.index) == indexes.end()) {
      indexes.push_back(r.index);
    }
  }
  return out;
}

// Lets writeRoutes look only at the rows of one destination for each route instead of scanning the
// whole table again.
std::map<netip::Prefix, std::vector<routeRow>> byDestination(std::span<const routeRow> rows) {
  std::map<netip::Prefix, std::vector<routeRow>> out;
  for (const routeRow& r : rows) out[r.dst].push_back(r);
  return out;
}

std::vector<routeRow> otherGateways(std::span<const routeRow> rows, const netip::Prefix& dst,
                                    int index, const netip::Addr& gateway) {
  std::vector<routeRow> out;
  // Zones are dropped on both sides, so fe80::1%eth0 and fe80::1 count as the same gateway and
  // that route is not removed.
  const netip::Addr want = gateway.WithZone("");
  for (const routeRow& r : rows) {
    if (r.index == index && r.dst == dst && r.gateway.WithZone("") != want) out.push_back(r);
  }
  return out;
}

base::Result<checkedRoute> checkRoute(const Route& r, bool add, bool hosts) {
  // A gateway alone makes it a host route in wording and replacement, at any prefix length; only
  // `hosts` also demands a single address.
  const bool host = hosts || r.Gateway.IsValid();
  std::string op = std::string(add ? "add " : "delete ") + (host ? "host route" : "route");
  auto p = hosts ? checkHost(r.Dst) : checkPrefix(r.Dst);
  // The operation has no prefix yet here, because only a checked one is appended below.
  if (!p) return base::Fail(wrap(op, r.Iface, p.error()));
  return checkedRoute{*p, host, op + " " + p->String()};
}

namespace {

// Needs a non-empty batch; its callers pass exactly one route.
base::Result<void> single(const Outcomes& out) {
  if (out.front()) return base::Fail(*out.front());
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> RouteInterfaces(const netip::Prefix& prefix) {
  auto names = RouteInterfaces(std::span(&prefix, 1));
  if (!names) return base::Fail(names.error());
  // One prefix in gives one list out, empty when no interface holds the route, so front() exists.
  return std::move(names->front());
}

Outcomes AddRoutes(const base::Context& ctx, std::span<const Route> routes) {
  return writeRoutes(ctx, true, routes, false);
}

Outcomes DeleteRoutes(const base::Context& ctx, std::span<const Route> routes) {
  return writeRoutes(ctx, false, routes, false);
}

base::Result<void> AddRoute(std::string_view iface, const netip::Prefix& prefix) {
  const Route r{prefix, {}, std::string(iface)};
  return single(writeRoutes(base::Context::Background(), true, std::span(&r, 1), false));
}

base::Result<void> DeleteRoute(std::string_view iface, const netip::Prefix& prefix) {
  const Route r{prefix, {}, std::string(iface)};
  return single(writeRoutes(base::Context::Background(), false, std::span(&r, 1), false));
}

base::Result<void> AddHostRoute(const netip::Prefix& host, const netip::Addr& gateway,
                                std::string_view iface) {
  const Route r{host, gateway, std::string(iface)};
  return single(writeRoutes(base::Context::Background(), true, std::span(&r, 1), true));
}

base::Result<void> DeleteHostRoute(const netip::Prefix& host, const netip::Addr& gateway,
                                   std::string_view iface) {
  const Route r{host, gateway, std::string(iface)};
  return single(writeRoutes(base::Context::Background(), false, std::span(&r, 1), true));
}

}  // namespace ifconfig
