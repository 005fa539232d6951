/*
 * Turns the DNS assignments of a tunnel server into one Config and gives servers a text form.
 * Offered walks the assignments in order and merges servers, domains and suffixes, keeping the
 * first of equal entries.
 */
#include "sysdns/sysdns.h"

#include <algorithm>

namespace sysdns {

namespace {

template <class T>
void appendUnique(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::string Server::String() const {
  std::string out(sysdns::String(Proto));
  out += "://";
  if (!Name.empty()) {
    out += Name;
    out += '@';
  }
  Addr.AppendTo(out);
  return out;
}

bool Config::AllNames() const {
  return std::find(Domains.begin(), Domains.end(), "") != Domains.end();
}

Config Offered(std::span<const dnsoffer::DNSAssignment> dns, bool allNames) {
  Config c;
  if (allNames) c.Domains.push_back("");
  for (const auto& a : dns) {
    std::vector<dnsoffer::Nameserver> byPriority = a.Nameservers;
    // Stable, so nameservers of equal priority keep the order they were offered in.
    std::stable_sort(byPriority.begin(), byPriority.end(),
                     [](const auto& x, const auto& y) { return x.Priority < y.Priority; });
    for (const auto& ns : byPriority) {
      dnsoffer::ServiceParams p = dnsoffer::DecodeServiceParams(ns.Params);
      auto add = [&](const netip::Addr& addr) {
        // The certificate name is blanked for plain DNS, so entries that differ only in it count
        // as one.
        Server s{addr, p.Proto, p.Port, p.Proto == Proto::kDNS ? "" : ns.AuthDomain, p.Path};
        appendUnique(c.Servers, s);
      };
      std::for_each(ns.IPv4.begin(), ns.IPv4.end(), add);
      std::for_each(ns.IPv6.begin(), ns.IPv6.end(), add);
    }
    for (const auto& d : a.InternalDomains) appendUnique(c.Domains, d);
    for (const auto& s : a.SearchDomains) appendUnique(c.Search, s);
  }
  // Without a domain the servers would serve no name, so they and any suffixes are dropped.
  if (c.Domains.empty()) return {};
  return c;
}

}  // namespace sysdns
