/*
 * Finds routes that overlap between tunnels or with a tunnel's local network, and logs the ones
 * that are new. Find does the comparison and keeps no state; Checker::Check runs it and compares
 * the outcome with the previous one in last_. localNetworks reduces interface addresses to the
 * distinct networks worth checking.
 */
#include "routecheck/routecheck.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace routecheck {
namespace {

// A route conflicts with a local network it overlaps unless it is a /1
// shorter than the network: the two /1 halves of a full tunnel leave the
// local network its more specific route.
bool lanConflict(const netip::Prefix& route, const netip::Prefix& lan) {
  return Overlap(route, lan) && (route.Bits() >= lan.Bits() || route.Bits() != 1);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Conflict& c) {
  j = nlohmann::ordered_json::object();
  j["route"] = c.Route.String();
  if (!c.With.empty()) j["with"] = c.With;
  j["other"] = c.Other.String();
  if (!c.Interface.empty()) j["interface"] = c.Interface;
}

bool Overlap(const netip::Prefix& a, const netip::Prefix& b) {
  return a.Masked().Overlaps(b.Masked());
}

Conflicts Find(const std::vector<Tunnel>& tunnels, const LANFunc& lan) {
  Conflicts out;
  for (const Tunnel& t : tunnels) {
    std::vector<Conflict> found;
    for (const Tunnel& u : tunnels) {
      // Compares addresses, not names. Each pair is visited twice, once from either side, which
      // puts the finding under both tunnels.
      if (&u == &t) continue;
      for (const netip::Prefix& r : t.Routes) {
        for (const netip::Prefix& o : u.Routes) {
          if (Overlap(r, o)) found.push_back(Conflict{r, u.Name, o, ""});
        }
      }
    }
    // Needs both a lookup function and a known interface; otherwise only the tunnels are compared.
    if (lan && !t.Interface.empty()) {
      const auto local = lan(t.Interface);
      for (const netip::Prefix& r : t.Routes) {
        for (const netip::Prefix& l : local) {
          if (lanConflict(r, l)) found.push_back(Conflict{r, "", l, t.Interface});
        }
      }
    }
    if (!found.empty()) out[t.Name] = std::move(found);
  }
  return out;
}

std::vector<netip::Prefix> localNetworks(std::vector<netip::Prefix> addrs) {
  std::vector<netip::Prefix> out;
  for (const netip::Prefix& a : addrs) {
    if (!a.IsValid()) continue;
    const netip::Prefix p = a.Masked();
    const netip::Addr& base = p.Addr();
    if (p.IsSingleIP() || base.Is4In6() || base.IsLinkLocalUnicast() || base.IsLoopback()) continue;
    out.push_back(p);
  }
  // Prefix order: IPv4 first, then shorter first, then by address.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Conflicts Checker::Check(const std::vector<Tunnel>& tunnels) {
  // The member LAN hides the function of the same name, hence the qualified fallback.
  Conflicts now = Find(tunnels, LAN ? LAN : LANFunc(routecheck::LAN));
  if (Logger) {
    for (const Tunnel& t : tunnels) {
      auto it = now.find(t.Name);
      if (it == now.end()) continue;
      auto before = last_.find(t.Name);
      for (const Conflict& c : it->second) {
        // The whole finding is compared, so a change of route, peer or interface makes it new.
        if (before != last_.end() &&
            std::find(before->second.begin(), before->second.end(), c) != before->second.end()) {
          continue;
        }
        if (!c.With.empty()) {
          Logger->Warn("routes overlap another tunnel's", slog::String("tunnel", t.Name),
                       slog::Any("route", c.Route), slog::String("with", c.With),
                       slog::Any("other", c.Other));
        } else {
          Logger->Warn("a route overlaps the local network", slog::String("tunnel", t.Name),
                       slog::Any("route", c.Route), slog::Any("network", c.Other),
                       slog::String("interface", c.Interface));
        }
      }
    }
  }
  // Replaced as a whole, even without a Logger: a conflict that disappears for one check and then
  // returns is logged again.
  last_ = now;
  return now;
}

}  // namespace routecheck
