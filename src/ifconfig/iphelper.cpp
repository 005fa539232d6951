/*
 * Carries out route, address and interface changes as sequences of small ipHelper calls. An
 * operation on a named interface first turns the alias into a LUID, then lists or changes rows by
 * it, and adds the operation and interface to an error. Route choice works on rows reduced by
 * choosable and is left to the functions of table.h. Creating what exists and deleting what is
 * gone count as success, so an operation can be repeated. Nothing is rolled back: when a sequence
 * fails midway, the steps already taken stay.
 */
#include "ifconfig/iphelper.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/fmt.h"
#include "base/oserror.h"
#include "ifconfig/table.h"

namespace ifconfig {
namespace {

// An error that carries no base::OSError matches no code, so it is always treated as a real
// failure.
bool hasCode(const base::Error& e, int code) {
  const base::OSError* os = e.As<base::OSError>();
  return os != nullptr && os->code == code;
}

// The next hop a row carries: the gateway without its zone, or the family's
// unspecified address for an on-link route.
netip::Addr nextHop(const netip::Prefix& dst, const netip::Addr& gateway) {
  if (gateway.IsValid()) return gateway.WithZone("");
  return dst.Addr().Is4() ? netip::Addr::From4({}) : netip::Addr::From16({});
}

// The rows as the choosing logic of table.h sees them; the unspecified next
// hop becomes "on-link".
routeRow choosable(const ipRoute& r) {
  netip::Addr gw = r.nextHop.IsUnspecified() ? netip::Addr() : r.nextHop;
  return {r.dst.Masked(), gw, static_cast<int>(r.index), r.metric};
}

// Tests before adding, as max - b cannot wrap. With a = 4294967295 and b = 25 the result stays at
// the maximum, where a plain sum would wrap to 24 and make the costliest route look cheap.
std::uint32_t saturatingSum(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

base::Result<netip::Addr> helperOps::DefaultGateway(bool ipv6, std::string_view iface) {
  auto luid = h_.Luid(iface);
  if (!luid) return base::Fail(wrap("default gateway", iface, luid.error()));
  auto rows = h_.Routes(ipv6);
  if (!rows) return base::Fail(base::Errorf("ifconfig: listing routes: %w", rows.error()));
  std::vector<routeRow> mine;
  for (const ipRoute& r : *rows) {
    if (r.luid == *luid) mine.push_back(choosable(r));
  }
  // All rows in mine share one LUID and so one index, which the first row supplies; front() on an
  // empty vector is undefined, hence the test.
  auto best = mine.empty() ? std::nullopt : bestDefault(mine, mine.front().index);
  if (!best) return base::Fail(wrap("default gateway", iface, kNoDefaultRoute));
  netip::Addr gw = best->gateway;
  // An IPv6 link-local address means something only together with its interface, so fe80::1 on
  // Ethernet is returned as fe80::1%Ethernet.
  if (gw.Is6() && gw.IsLinkLocalUnicast()) gw = gw.WithZone(iface);
  return gw;
}

base::Result<std::string> helperOps::DefaultInterface(bool ipv6, std::string_view avoid) {
  auto rows = h_.Routes(ipv6);
  if (!rows) return base::Fail(base::Errorf("ifconfig: listing routes: %w", rows.error()));
  std::vector<routeRow> defaults;
  for (const ipRoute& r : *rows) {
    if (r.dst.Bits() != 0 || r.loopback) continue;
    auto row = h_.Interface(ipv6, r.luid);
    if (!row) continue;  // an interface that cannot be read is passed over
    routeRow c = choosable(r);
    // Interfaces compete here, so the interface's metric counts too: route 0 on an interface with
    // 25 (25) ranks ahead of route 10 on one with 20 (30). DefaultGateway stays on one interface
    // and needs no sum.
    c.metric = saturatingSum(r.metric, row->metric);
    defaults.push_back(c);
  }
  for (const routeRow& c : defaultCandidates(defaults)) {
    auto link = h_.Link(static_cast<std::uint32_t>(c.index));
    if (!link || !link->up || link->name == avoid) continue;
    return link->name;
  }
  return base::Fail(kNoDefaultRoute);
}

base::Result<std::vector<std::vector<std::string>>> helperOps::RouteInterfaces(
    std::span<const netip::Prefix> prefixes) {
  std::vector<netip::Prefix> checked;
  bool families[2] = {false, false};  // IPv4, IPv6
  for (const netip::Prefix& prefix : prefixes) {
    auto p = checkPrefix(prefix);
    if (!p) return base::Fail(base::Errorf("ifconfig: routes to %s: %w", prefix, p.error()));
    checked.push_back(*p);
    families[p->Addr().Is6()] = true;
  }
  // One list per prefix, in input order; a prefix no route matches keeps an empty list.
  std::vector<std::vector<std::string>> out(checked.size());
  std::vector<routeRow> rows;
  for (bool v6 : {false, true}) {
    if (!families[v6]) continue;
    auto listed = h_.Routes(v6);
    if (!listed) return base::Fail(base::Errorf("ifconfig: listing routes: %w", listed.error()));
    for (const ipRoute& r : *listed) rows.push_back(choosable(r));
  }
  const auto indexes = routeIndexes(rows);
  // Failed lookups are remembered as well, so each index is asked for once however many prefixes
  // it holds.
  std::map<int, std::optional<ipLink>> links;
  for (std::size_t i = 0; i < checked.size(); i++) {
    auto held = indexes.find(checked[i]);
    if (held == indexes.end()) continue;
    for (int index : held->second) {
      auto it = links.find(index);
      if (it == links.end()) {
        it = links.emplace(index, h_.Link(static_cast<std::uint32_t>(index))).first;
      }
      if (!it->second) continue;  // gone since the table was read
      auto& names = out[i];
      if (std::find(names.begin(), names.end(), it->second->name) == names.end()) {
        names.push_back(it->second->name);
      }
    }
  }
  return out;
}

Outcomes helperOps::WriteRoutes(const base::Context& ctx, bool add, std::span<const Route> routes,
                                bool hosts) {
  Outcomes out(routes.size());
  // Errors are kept too: an alias that cannot be resolved is looked up once and fails each of its
  // routes with the same error.
  std::map<std::string, base::Result<std::uint64_t>, std::less<>> luids;
  // The routing table of each family, read at most once, for the host
  // routes that replace others.
  std::map<bool, base::Result<std::vector<ipRoute>>> tables;
  auto ended = [&]() -> std::optional<base::Error> { return ctx.Err(); };

  for (std::size_t i = 0; i < routes.size(); i++) {
    const Route& r = routes[i];
    auto checked = checkRoute(r, add, hosts);
    if (!checked) {
      out[i] = checked.error();
      continue;
    }
    const std::string& op = checked->op;
    const netip::Prefix& dst = checked->dst;
    const bool host = checked->host;
    // Comes after the route's own check, so an invalid route reports what is wrong with it even
    // when the context has already ended.
    if (auto e = ended()) {
      out[i] = wrap(op, r.Iface, *e);
      continue;
    }
    auto it = luids.find(r.Iface);
    if (it == luids.end()) it = luids.emplace(r.Iface, h_.Luid(r.Iface)).first;
    if (!it->second) {
      out[i] = wrap(op, r.Iface, it->second.error());
      continue;
    }
    const std::uint64_t luid = *it->second;
    const netip::Addr hop = nextHop(dst, r.Gateway);

    if (!add) {
      auto done = h_.DeleteRoute(luid, dst, hop);
      if (!done && !hasCode(done.error(), kErrorNotFound)) out[i] = wrap(op, r.Iface, done.error());
      continue;
    }
    if (host) {
      // The routes for the same destination on the interface via other
      // gateways go first.
      const bool v6 = dst.Addr().Is6();
      auto table = tables.find(v6);
      // The copy is not refreshed as the batch changes routes. A listed row that was deleted
      // meanwhile gives the not-found code, which is accepted below.
      if (table == tables.end()) table = tables.emplace(v6, h_.Routes(v6)).first;
      if (!table->second) {
        out[i] = wrap(op, r.Iface, base::Errorf("listing routes: %w", table->second.error()));
        continue;
      }
      for (const ipRoute& old : *table->second) {
        if (out[i]) break;
        // A row with the same next hop is kept; CreateRoute then reports that it exists, which
        // counts as done.
        if (old.luid != luid || old.dst.Masked() != dst || old.nextHop.WithZone("") == hop)
          continue;
        if (auto e = ended()) {
          out[i] = wrap(op, r.Iface, *e);
          break;
        }
        auto gone = h_.DeleteRoute(luid, old.dst, old.nextHop);
        if (!gone && !hasCode(gone.error(), kErrorNotFound)) {
          out[i] = wrap(op, r.Iface, gone.error());
        }
      }
      // If an old route could not be removed, the new one is not created beside it.
      if (out[i]) continue;
      if (auto e = ended()) {
        out[i] = wrap(op, r.Iface, *e);
        continue;
      }
    }
    auto done = h_.CreateRoute(luid, dst, hop);
    if (!done && !hasCode(done.error(), kErrorObjectExists)) {
      out[i] = wrap(op, r.Iface, done.error());
    }
  }
  return out;
}

base::Result<void> helperOps::AddAddr(std::string_view iface, const netip::Prefix& prefix) {
  auto checked = checkPrefix(prefix);
  if (!checked) return base::Fail(wrap("add address", iface, checked.error()));
  const std::string op = base::Sprintf("add address %s", prefix);
  auto luid = h_.Luid(iface);
  if (!luid) return base::Fail(wrap(op, iface, luid.error()));
  // The prefix goes on as given, since its host bits are the address to assign; the checked value
  // serves only for its error.
  auto done = h_.CreateAddress(*luid, prefix);
  if (!done && !hasCode(done.error(), kErrorObjectExists)) {
    return base::Fail(wrap(op, iface, done.error()));
  }
  return base::Ok();
}

base::Result<void> helperOps::SetAddrs(std::string_view iface,
                                       std::span<const netip::Prefix> prefixes) {
  // All prefixes are checked before the first change, so a bad one leaves the interface as it was.
  for (const netip::Prefix& p : prefixes) {
    if (auto checked = checkPrefix(p); !checked) {
      return base::Fail(wrap("set addresses", iface, checked.error()));
    }
  }
  auto luid = h_.Luid(iface);
  if (!luid) return base::Fail(wrap("set addresses", iface, luid.error()));
  auto have = h_.Addresses(*luid);
  if (!have) return base::Fail(wrap("set addresses", iface, have.error()));
  std::set<netip::Prefix> wanted(prefixes.begin(), prefixes.end());
  for (const netip::Prefix& old : *have) {
    // The system's own link-local addresses stay.
    if (wanted.count(old) || old.Addr().IsLinkLocalUnicast()) continue;
    auto gone = h_.DeleteAddress(*luid, old.Addr());
    if (!gone && !hasCode(gone.error(), kErrorNotFound)) {
      return base::Fail(wrap(base::Sprintf("delete address %s", old), iface, gone.error()));
    }
  }
  for (const netip::Prefix& p : prefixes) {
    // Addresses already present pass as success here, so those kept above need no special case.
    if (auto r = AddAddr(iface, p); !r) return r;
  }
  return base::Ok();
}

template <class Change>
base::Result<void> helperOps::changeInterface(std::string_view op, std::string_view iface,
                                              Change change) {
  auto luid = h_.Luid(iface);
  if (!luid) return base::Fail(wrap(op, iface, luid.error()));
  for (bool v6 : {false, true}) {
    auto row = h_.Interface(v6, *luid);
    // Only a missing IPv6 row is tolerated; without an IPv4 row the operation fails before
    // anything is changed.
    if (!row && v6 && hasCode(row.error(), kErrorNotFound)) continue;  // no IPv6 here
    if (!row) return base::Fail(wrap(op, iface, row.error()));
    change(*row);
    // Windows rejects an IPv4 row whose site prefix length is not 0, even if the value came from
    // its own read.
    if (!v6) row->sitePrefixLength = 0;
    if (auto r = h_.SetInterface(v6, *luid, *row); !r)
      return base::Fail(wrap(op, iface, r.error()));
  }
  return base::Ok();
}

base::Result<void> helperOps::SetMTU(std::string_view iface, int mtu) {
  // Checked before the cast to unsigned, which would turn -1 into 4294967295.
  if (mtu <= 0) return base::Fail(wrap("set MTU", iface, base::Errorf("invalid MTU %d", mtu)));
  return changeInterface("set MTU", iface,
                         [&](ipInterface& row) { row.mtu = static_cast<std::uint32_t>(mtu); });
}

base::Result<void> helperOps::SetMetric(std::string_view iface, std::uint32_t metric) {
  return changeInterface("set metric", iface, [&](ipInterface& row) {
    // With the automatic metric left on, the system would go on choosing the value itself.
    row.automaticMetric = false;
    row.metric = metric;
  });
}

base::Result<std::vector<netip::Prefix>> helperOps::Addrs(std::string_view iface) {
  auto luid = h_.Luid(iface);
  if (!luid) return base::Fail(wrap("addresses", iface, luid.error()));
  auto have = h_.Addresses(*luid);
  if (!have) return base::Fail(wrap("addresses", iface, have.error()));
  return std::move(*have);
}

}  // namespace ifconfig
