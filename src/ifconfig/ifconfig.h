// The routing table and interface settings of the machine: the default
// route's interface and gateway, the interfaces holding a route, on-link and
// gateway routes, interface addresses and MTU. Interfaces are named by the
// name the user sees; nothing is kept between calls.
//
// Creating what already exists and deleting what is already gone succeed, so
// callers may repeat an operation after a partial failure. Errors read
// "ifconfig: OPERATION on INTERFACE: cause".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netip/netip.h"

namespace ifconfig {

// "ifconfig: no default route": no default route qualifies.
extern const base::Error kNoDefaultRoute;

// The gateway of the lowest-metric default route of the family on the
// interface. An on-link default route gives the invalid (empty) address. A
// link-local IPv6 gateway carries the interface's name as its zone.
base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface);

// The interface of the best default route of the family that is up and is
// not `avoid`.
base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid);

// The interfaces that hold a route for exactly this prefix, each once, in
// the order the table lists them.
base::Result<std::vector<std::string>> RouteInterfaces(const netip::Prefix& prefix);
// The same for each of the prefixes, in their order, from one reading of the
// routing table (both families). An unusable prefix fails the whole call.
base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
    std::span<const netip::Prefix> prefixes);

// An on-link route for the prefix through the interface.
base::Result<void> AddRoute(std::string_view iface, const netip::Prefix& prefix);
base::Result<void> DeleteRoute(std::string_view iface, const netip::Prefix& prefix);

// A route for one address via the gateway on the interface (on-link when the
// gateway is empty). Adding removes the routes for the same address on that
// interface via other gateways first.
base::Result<void> AddHostRoute(const netip::Prefix& host, const netip::Addr& gateway,
                                std::string_view iface);
base::Result<void> DeleteHostRoute(const netip::Prefix& host, const netip::Addr& gateway,
                                   std::string_view iface);

// "the system did not put the address in use": an added address was still
// not delivered locally after kAddrReadyTimeout.
extern const base::Error kAddrNotReady;
inline constexpr std::chrono::seconds kAddrReadyTimeout{5};

// One route of a batch: to Dst through the interface Iface, via Gateway, or
// on-link when Gateway is invalid.
struct Route {
  netip::Prefix Dst;
  netip::Addr Gateway;
  std::string Iface;

  bool operator==(const Route&) const = default;
};

// What became of each route of a batch, in the batch's order: nothing when
// it is done, else why not, in the words of the single-route operation
// ("ifconfig: add route P on IFACE: cause", "add host route" for a route via
// a gateway).
using Outcomes = std::vector<std::optional<base::Error>>;

// Adds, respectively deletes, many routes: on Linux over one netlink socket,
// many to a system call; on Windows one IP helper call each, every interface
// looked up once. Each route is written as AddRoute (on-link) or AddHostRoute
// (via a gateway, of any prefix length; the routes for the same destination
// on that interface via other gateways go first, found in one reading of the
// table) would write it; what exists when adding and what is gone when
// deleting count as done. The context is looked at between system calls:
// once it has ended, the routes not yet written fail with its error.
Outcomes AddRoutes(const base::Context& ctx, std::span<const Route> routes);
Outcomes DeleteRoutes(const base::Context& ctx, std::span<const Route> routes);

// Adds the prefix's address with its length to the interface, without a
// route for the prefix (the routes added for the interface alone decide what
// goes through it), and returns once the system delivers packets for it.
base::Result<void> AddAddr(std::string_view iface, const netip::Prefix& prefix);

// Gives the interface exactly these addresses, each as AddAddr adds it: the
// others it has are removed first, except the system's own link-local ones.
// An adapter made again under the identity it had before can come back with
// the addresses of that earlier life.
base::Result<void> SetAddrs(std::string_view iface, std::span<const netip::Prefix> prefixes);

// Sets the interface's MTU for IPv4 and IPv6.
base::Result<void> SetMTU(std::string_view iface, int mtu);

#ifdef _WIN32
// Sets the interface's metric for IPv4 and IPv6 and turns the automatic
// metric off. (Linux interfaces have no metric of their own.)
base::Result<void> SetMetric(std::string_view iface, std::uint32_t metric);
#endif

// The interface's addresses, each with the length of its subnet.
base::Result<std::vector<netip::Prefix>> Addrs(std::string_view iface);

}  // namespace ifconfig
