#include "sysdns/resolved.h"

#include <algorithm>

namespace sysdns {

ResolvedPlan PlanResolved(const Config& cfg) {
  ResolvedPlan plan;
  plan.DNSOverTLS = std::any_of(cfg.Servers.begin(), cfg.Servers.end(),
                                [](const Server& s) { return s.Proto == Proto::kTLS; });
  const Proto use = plan.DNSOverTLS ? Proto::kTLS : Proto::kDNS;
  for (const Server& s : cfg.Servers) {
    (s.Proto == use ? plan.Servers : plan.Skipped).push_back(s);
  }
  auto add = [&](const std::string& name, bool routeOnly) {
    for (const ResolvedDomain& d : plan.Domains) {
      if (d.Name == name) return;
    }
    plan.Domains.push_back({name, routeOnly});
  };
  // Search suffixes first: a suffix that is also a routing domain must stay
  // a search domain.
  for (const std::string& s : cfg.Search) {
    if (!s.empty()) add(s, false);
  }
  for (const std::string& d : cfg.Domains) add(d.empty() ? "." : d, true);
  plan.DefaultRoute = cfg.AllNames();
  return plan;
}

}  // namespace sysdns
