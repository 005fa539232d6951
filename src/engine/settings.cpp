/*
 * Turns a server's assignment and the user's choices into the Settings for the tunnel device.
 * settingsForAssignment packs both into a SettingsInput, using localRoutes to decide whether a
 * local list replaces the server's routes, and hands it to settingsFor, which checks the limits
 * and then fills the result. The order inside settingsFor matters: the addresses feed the route
 * calculation, and the finished routes feed the choice of resolver.
 */
#include "engine/settings.h"

#include <algorithm>

#include "base/fmt.h"
#include "engine/dns.h"
#include "engine/routes.h"

namespace engine {

namespace {

base::Result<void> checkAddressCount(std::span<const netip::Prefix> addresses) {
  std::size_t v4 = 0, v6 = 0;
  for (const auto& p : addresses) (p.Addr().Is4() ? v4 : v6)++;
  // Each family is counted on its own, so 256 IPv4 and 256 IPv6 prefixes pass together, while 257
  // of either fail. The error names the larger count.
  if (std::size_t n = std::max(v4, v6); n > kMaxAddresses) {
    return base::Fail(base::Errorf("too many addresses: %d (at most %d)", n, kMaxAddresses));
  }
  return base::Ok();
}

}  // namespace

std::optional<std::vector<netip::Prefix>> localRoutes(
    std::span<const netip::Prefix> allowedRoutes,
    const std::optional<std::vector<netip::Prefix>>& nativeRuleRoutes, bool noServerRoutes) {
  if (!allowedRoutes.empty()) {
    return std::vector<netip::Prefix>(allowedRoutes.begin(), allowedRoutes.end());
  }
  // A list that is present but empty still counts as given: it yields no routes, whereas nullopt
  // leaves the server's routes in force.
  if (nativeRuleRoutes) return nativeRuleRoutes;
  if (noServerRoutes) return std::vector<netip::Prefix>{};
  return std::nullopt;
}

base::Result<Settings> settingsFor(const SettingsInput& in, const slog::Logger& log) {
  Settings s;
  s.Addresses = sortedPrefixes(in.Assigned);
  if (s.Addresses.empty()) return base::Fail(base::Error("the server assigned no address"));
  if (auto r = checkAddressCount(s.Addresses); !r) return base::Fail(r.error());
  if (auto r = checkRouteCount(in.Ranges); !r) return base::Fail(r.error());

  // This only warns; the routes are computed the same way afterwards.
  if (auto outside = notRouted(in.Ranges, in.AllowedRoutes); !outside.empty()) {
    log.Warn("AllowedRoutes outside the server's routes: the server drops their packets",
             slog::Any("routes", outside));
  }
  s.Routes = routePrefixes(in.Ranges, in.LocalRoutes, s.Addresses);
  // BitLen makes this a host prefix, /32 for IPv4 and /128 for IPv6, so the tunnel's own packets
  // to the server are not routed back into it.
  s.Excluded = {netip::Prefix(in.Server, in.Server.BitLen())};
  s.DNS = dnsAddrs(in.DNS);
  s.MTU = in.MTU;

  // NoDNS wins even when OwnDNS is set, and leaves Resolver at its default; s.DNS still lists what
  // the server offered.
  if (in.NoDNS) {
    // No resolver at all.
  } else if (!in.OwnDNS.empty()) {
    for (const auto& a : in.OwnDNS)
      s.Resolver.Servers.push_back(sysdns::Server{a, sysdns::Proto::kDNS, 0, "", ""});
    s.Resolver.Domains = {""};
  } else {
    s.Resolver = sysdns::Offered(in.DNS, fullTunnel(s.Routes));
  }
  return s;
}

base::Result<Settings> settingsForAssignment(const netip::Addr& server,
                                             const client::Config& assigned, const Choices& choices,
                                             const slog::Logger& log) {
  // The spans in this struct are only views, so the data behind assigned and choices must live
  // until settingsFor returns.
  SettingsInput in;
  in.Server = server;
  in.Assigned = assigned.Addresses;
  in.Ranges = assigned.Routes;
  in.DNS = assigned.DNS;
  in.AllowedRoutes = choices.AllowedRoutes;
  in.LocalRoutes =
      localRoutes(choices.AllowedRoutes, choices.NativeRuleRoutes, choices.NoServerRoutes);
  in.MTU = choices.MTU;
  in.NoDNS = choices.NoDNS;
  in.OwnDNS = choices.OwnDNS;
  return settingsFor(in, log);
}

}  // namespace engine
