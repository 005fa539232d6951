// What the host must set up for a tunnel device, derived from the server's
// assignment and the tunnel file's choices.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "capsule/records.h"
#include "client/config.h"
#include "netip/netip.h"
#include "slog/slog.h"
#include "sysdns/sysdns.h"

namespace rules {
class Set;
}

namespace engine {

struct Settings {
  std::vector<netip::Prefix> Addresses;  // the assigned prefixes, sorted
  std::vector<netip::Prefix> Routes;     // routed through the device, sorted, no duplicates
  std::vector<netip::Prefix> Excluded;   // kept outside the tunnel: the server as a host prefix
  std::vector<netip::Addr> DNS;          // the plain DNS servers offered
  sysdns::Config Resolver;               // the DNS the system should use for the tunnel
  int MTU = 0;
  std::shared_ptr<const rules::Set> Rules;  // only for native rules with a set
};

// The most addresses of one family an assignment may give the device. A
// server assigns one or a few; each is an address on the device and a
// prefix every packet's source is checked against.
inline constexpr std::size_t kMaxAddresses = 256;

// The routes that replace the server's advertised ones: the allowed routes
// when there are any, else the native rule routes when given, else an empty
// list when server routes are off; nullopt when the server's routes apply.
std::optional<std::vector<netip::Prefix>> localRoutes(
    std::span<const netip::Prefix> allowedRoutes,
    const std::optional<std::vector<netip::Prefix>>& nativeRuleRoutes, bool noServerRoutes);

// Everything settingsFor needs: the server's address and assignment, and the
// tunnel file's choices.
struct SettingsInput {
  netip::Addr Server;
  std::span<const netip::Prefix> Assigned;
  std::span<const capsule::RouteRange> Ranges;
  std::span<const capsule::DNSAssignment> DNS;
  std::span<const netip::Prefix> AllowedRoutes;
  std::optional<std::vector<netip::Prefix>> LocalRoutes;  // localRoutes()
  int MTU = 0;
  bool NoDNS = false;
  std::span<const netip::Addr> OwnDNS;
};

// The device settings for an assignment (without Rules). Fails with "the
// server assigned no address" when there is no address, with "too many
// addresses: %d (at most %d)" beyond kMaxAddresses of one family and with
// checkRouteCount's error; warns when allowed routes reach outside what the
// server routes.
base::Result<Settings> settingsFor(const SettingsInput& in, const slog::Logger& log);

// The tunnel file's choices that shape the device settings, and the routes
// native rules impose.
struct Choices {
  std::span<const netip::Prefix> AllowedRoutes;
  std::optional<std::vector<netip::Prefix>> NativeRuleRoutes;
  bool NoServerRoutes = false;
  int MTU = 0;
  bool NoDNS = false;
  std::span<const netip::Addr> OwnDNS;
};

// settingsFor a session's assignment from `server` under `choices`.
base::Result<Settings> settingsForAssignment(const netip::Addr& server,
                                             const client::Config& assigned, const Choices& choices,
                                             const slog::Logger& log);

}  // namespace engine
