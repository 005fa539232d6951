/*
 * Works out the routes a rule set needs and brings the system's table in line by difference. A
 * caller gets a Slot for its device, builds a Plan with NewPlan, fills in the physical interfaces
 * and passes it to Apply, which compares the result of Wanted with the routes recorded for the
 * slot; Clear takes them back. Slots and routes sit in two tables with a mutex each. Clear holds
 * both, slots first, and new code must keep that order or risk a deadlock.
 */
#include "native/native.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/fmt.h"

namespace native {
namespace {

// Device -> slot.
struct slotTable {
  std::mutex mu;
  std::map<std::string, int, std::less<>> slots;
};
slotTable& slots() {
  // Built on first use, which C++ makes safe between threads.
  static slotTable t;
  return t;
}

// Slot -> the routes installed for it. `mu` is held for a whole Apply or
// Clear, system calls included, so two tunnels never interleave their
// changes.
struct routeTable {
  std::mutex mu;
  std::map<int, std::vector<Route>> installed;
};
routeTable& routes() {
  static routeTable t;
  return t;
}

constexpr std::size_t kReportedFailures = 3;

}  // namespace

int Slot(std::string_view device) {
  auto& t = slots();
  std::lock_guard lock(t.mu);
  if (auto it = t.slots.find(device); it != t.slots.end()) return it->second;
  // Freed numbers are used again: with 1 and 3 held, a new device gets 2. It then keeps the number
  // until Clear.
  int n = 1;
  for (;;) {
    bool taken = std::any_of(t.slots.begin(), t.slots.end(),
                             [&](const auto& entry) { return entry.second == n; });
    if (!taken) break;
    n++;
  }
  t.slots.emplace(std::string(device), n);
  return n;
}

Plan NewPlan(std::string_view device, const rules::Set& set, std::span<const netip::Addr> servers) {
  Plan p;
  p.Device = device;
  // Any fallback other than proxy is treated as direct.
  p.ProxyRoutes = set.Fallback() != rules::Action::kProxy;
  p.V4 = set.Exceptions(false);
  p.V6 = set.Exceptions(true);
  p.Servers.assign(servers.begin(), servers.end());
  return p;
}

std::vector<Route> Wanted(const Plan& plan) {
  std::vector<Route> out;
  // A family without a physical interface yields no direct routes, so applying such a plan deletes
  // those installed earlier.
  auto add = [&](const std::vector<netip::Prefix>& exceptions, const Physical& phys) {
    for (const netip::Prefix& dst : exceptions) {
      if (plan.ProxyRoutes) {
        out.push_back(Route{dst, {}, plan.Device, true});
      } else if (!phys.Interface.empty()) {
        out.push_back(Route{dst, phys.Gateway, phys.Interface, false});
      }
    }
  };
  add(plan.V4, plan.Phys4);
  add(plan.V6, plan.Phys6);
  return out;
}

base::Result<void> Apply(Router& router, int slot, const Plan& plan) {
  // Counts exceptions, not resulting routes: 60000 for IPv4 plus 50000 for IPv6 are refused even
  // if one family has no interface.
  if (const std::size_t n = plan.V4.size() + plan.V6.size(); n > kMaxRoutes) {
    return base::Fail(base::Errorf("too many rule routes: %d (at most %d)", n, kMaxRoutes));
  }
  const std::vector<Route> wanted = Wanted(plan);
  const std::set<Route> wantedSet(wanted.begin(), wanted.end());
  auto& t = routes();
  std::lock_guard lock(t.mu);
  std::vector<Route>& installed = t.installed[slot];
  const std::set<Route> installedSet(installed.begin(), installed.end());

  // Routes compare by all their fields. With A and B installed and B and C wanted, B is kept, A
  // deleted and C added; a route whose gateway changed is deleted in its old form and added in its
  // new one.
  std::vector<Route> kept, gone, missing;
  for (const Route& r : installed) (wantedSet.contains(r) ? kept : gone).push_back(r);
  for (const Route& r : wanted) {
    if (!installedSet.contains(r)) missing.push_back(r);
  }
  if (!gone.empty()) router.Delete(gone);

  std::vector<base::Error> failed;
  if (!missing.empty()) {
    const auto outcomes = router.Add(missing);
    for (std::size_t i = 0; i < missing.size(); i++) {
      // Outcomes are matched by position; one that is absent counts as a failure.
      if (i < outcomes.size() && !outcomes[i]) {
        kept.push_back(missing[i]);
      } else if (failed.size() < kReportedFailures) {
        failed.push_back(i < outcomes.size() ? *outcomes[i] : base::Error("no outcome"));
      }
    }
  }
  // Stored even when some additions failed. If five fail, three are reported, but all five stay
  // out of the record and so count as missing next time.
  installed = std::move(kept);
  if (!failed.empty()) return base::Fail(base::Error::Join(std::move(failed)));
  return base::Ok();
}

void Clear(Router& router, std::string_view device) {
  auto& s = slots();
  // Held to the end, so no new device can be given this number while the old routes are still
  // being removed.
  std::lock_guard slotLock(s.mu);
  auto it = s.slots.find(device);
  if (it == s.slots.end()) return;
  {
    auto& t = routes();
    std::lock_guard lock(t.mu);
    if (auto r = t.installed.find(it->second); r != t.installed.end()) {
      router.Delete(r->second);
      t.installed.erase(r);
    }
  }
  s.slots.erase(it);
}

std::vector<Route> Installed(int slot) {
  auto& t = routes();
  std::lock_guard lock(t.mu);
  auto it = t.installed.find(slot);
  return it == t.installed.end() ? std::vector<Route>{} : it->second;
}

void Forget(int slot, std::span<const Route> gone) {
  if (gone.empty()) return;
  const std::set<Route> drop(gone.begin(), gone.end());
  auto& t = routes();
  std::lock_guard lock(t.mu);
  auto it = t.installed.find(slot);
  if (it == t.installed.end()) return;
  // Gateway and interface must match too, not just the destination. Only the record changes; the
  // router is not called.
  std::erase_if(it->second, [&](const Route& r) { return drop.contains(r); });
}

}  // namespace native
