// Native rule routes: a rule set's exceptions as routes in the system's
// routing table. With the fallback "proxy" the tunnel takes everything and
// every direct exception gets a route via the physical interface's default
// gateway; with the fallback "direct" the tunnel takes nothing and every
// proxy exception gets an on-link route into the tunnel's device.
//
// Each tunnel device holds a slot, and for each slot this package remembers
// the routes it installed, so that applying a changed plan only adds what is
// missing and deletes what is no longer wanted, and clearing takes back
// exactly what was added. Both tables are process-wide: several tunnels'
// hosts may call in at the same time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"
#include "rules/rules.h"

namespace native {

// One route a plan wants.
struct Route {
  netip::Prefix Dst;  // an exception
  netip::Addr Gw;     // direct routes: the physical gateway (invalid: on-link)
  std::string Iface;  // the tunnel's device (proxy) or the physical interface (direct)
  bool Proxy = false;

  bool operator==(const Route&) const = default;
  auto operator<=>(const Route&) const = default;
};

// At most this many exceptions of both families are routed for one device.
// The largest country lists hold tens of thousands of prefixes; a rule file
// of up to 4 MiB could hold a quarter of a million, and every apply and every
// repair walks the device's routes with the route table's lock held.
inline constexpr std::size_t kMaxRoutes = 100000;

// The routing-table operations behind a plan. A proxy route is on-link
// through its interface; a direct route goes via its gateway, with the
// exception's own prefix length, and replaces routes for the same
// destination on that interface via other gateways.
class Router {
 public:
  virtual ~Router() = default;
  // One outcome per route, in order: none when it is in place.
  virtual std::vector<std::optional<base::Error>> Add(std::span<const Route> routes) = 0;
  // Best effort.
  virtual void Delete(std::span<const Route> routes) = 0;
};

// The physical interface that carries a family's default route, and its
// gateway; an empty Interface means the family has none.
struct Physical {
  std::string Interface;
  netip::Addr Gateway;
};

struct Plan {
  std::string Device;
  bool ProxyRoutes = false;           // the fallback is direct: proxy exceptions go into the tunnel
  std::vector<netip::Prefix> V4, V6;  // the exceptions of each family
  std::vector<netip::Addr> Servers;   // carried, not routed
  Physical Phys4, Phys6;              // filled in by the caller
};

// The device's slot: the one it holds, or the lowest positive number no
// other device holds.
int Slot(std::string_view device);

// The plan for a rule set on the device (without the physical interfaces).
Plan NewPlan(std::string_view device, const rules::Set& set, std::span<const netip::Addr> servers);

// The routes the plan wants, IPv4 first, in address order.
std::vector<Route> Wanted(const Plan& plan);

// Brings the slot's routes in line with the plan: keeps the installed routes
// still wanted, deletes the others, adds the missing ones. Fails with the
// messages of the first three failed additions, one a line; the routes that
// were added stay recorded, and the next Apply tries the others again. A
// plan with more than kMaxRoutes exceptions fails with "too many rule
// routes: N (at most kMaxRoutes)" and changes nothing.
base::Result<void> Apply(Router& router, int slot, const Plan& plan);

// Deletes every route installed for the device's slot and frees the slot.
void Clear(Router& router, std::string_view device);

// The routes installed for a slot.
std::vector<Route> Installed(int slot);

// Takes routes out of the slot's installed list, for routes that have gone
// from the routing table without this package (deleted by another program):
// the next Apply adds them again.
void Forget(int slot, std::span<const Route> gone);

}  // namespace native
