// How systemd-resolved takes a tunnel's DNS for one link: which servers it
// can use, the link's domains, whether the link answers for all names and
// whether its servers speak DNS over TLS.
#pragma once

#include <string>
#include <vector>

#include "sysdns/sysdns.h"

namespace sysdns {

struct ResolvedDomain {
  std::string Name;        // "." stands for every name
  bool RouteOnly = false;  // only routes lookups; not a search suffix
  bool operator==(const ResolvedDomain&) const = default;
};

struct ResolvedPlan {
  std::vector<Server> Servers;  // for the link, in order
  std::vector<Server> Skipped;  // what the link cannot take
  std::vector<ResolvedDomain> Domains;
  bool DefaultRoute = false;  // lookups of names no link claims may go to this link
  bool DNSOverTLS = false;    // strict DNS over TLS for the link's servers
};

// resolved takes plain DNS and DNS over TLS servers on any port, but the
// TLS mode belongs to the link: when TLS servers are offered they are used
// strictly and the plain ones are left out. DNS over HTTPS and unknown
// protocols are left out. All names become the routing domain "~."; the
// configuration's domains route only; search suffixes are search domains.
ResolvedPlan PlanResolved(const Config& cfg);

}  // namespace sysdns
