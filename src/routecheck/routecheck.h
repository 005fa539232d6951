// Route conflicts between running tunnels: a route of one tunnel that
// overlaps a route of another, and a route that overlaps the local network
// of the physical interface its tunnel reaches the server through. Such
// routes cannot all work as meant; this package only finds and reports them
// and changes no route.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netip/netip.h"
#include "slog/slog.h"

namespace routecheck {

// One running tunnel as the check sees it.
struct Tunnel {
  std::string Name;
  std::vector<netip::Prefix> Routes;  // the routes it installed
  std::string Interface;              // the physical interface to its server; may be empty
};

// One finding, from the side of the tunnel it is listed under. Exactly one
// of With and Interface is set.
struct Conflict {
  netip::Prefix Route;    // the tunnel's own route
  std::string With;       // the other tunnel, for a conflict between tunnels
  netip::Prefix Other;    // the other tunnel's route, or the local network
  std::string Interface;  // the physical interface, for a local-network conflict

  bool operator==(const Conflict&) const = default;
};

// Its record in the control protocol: "route", "with" (left out when
// empty), "other", "interface" (left out when empty).
void to_json(nlohmann::ordered_json& j, const Conflict& c);

// The local networks of an interface.
using LANFunc = std::function<std::vector<netip::Prefix>(std::string_view iface)>;

// Tunnel name -> its conflicts; tunnels without conflicts have no entry.
using Conflicts = std::map<std::string, std::vector<Conflict>>;

// Whether both prefixes are of one family and one holds the other.
bool Overlap(const netip::Prefix& a, const netip::Prefix& b);

// The conflicts of the tunnels, checked against their interfaces' local
// networks when `lan` is given. A pair of overlapping tunnels is listed
// under both names.
Conflicts Find(const std::vector<Tunnel>& tunnels, const LANFunc& lan);

// The interface's local networks: the subnets of its addresses, without
// single-address, IPv4-mapped, link-local and loopback prefixes; IPv4
// first, then shorter first, then by address; each once. Any failure to
// read the interface gives none.
std::vector<netip::Prefix> LAN(std::string_view iface);

// localNetworks is LAN's choice among an interface's addresses (each with
// its subnet's length).
std::vector<netip::Prefix> localNetworks(std::vector<netip::Prefix> addrs);

// Keeps the last result, so that only new conflicts are logged. Not safe
// for concurrent use.
class Checker {
 public:
  LANFunc LAN;                         // none: routecheck::LAN
  std::optional<slog::Logger> Logger;  // none: nothing is logged

  // Find with the checker's LAN; logs each conflict that the previous check
  // did not report for the same tunnel.
  Conflicts Check(const std::vector<Tunnel>& tunnels);

 private:
  Conflicts last_;
};

}  // namespace routecheck
