// What the host needs of the operating system, as one small interface, so
// that the host's logic runs without the platform (tests give it a fake).
// The routes through the device come and go in batches: a server may route
// thousands of prefixes, and each batch costs the system a few calls.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ifconfig/ifconfig.h"
#include "net/dial.h"
#include "netip/netip.h"
#include "sysdns/apply.h"
#include "sysdns/sysdns.h"
#include "tun/tun.h"

namespace desktop {

class sys {
 public:
  virtual ~sys() = default;

  // A route for a single address via a gateway on an interface.
  virtual base::Result<void> AddHostRoute(const netip::Prefix& dst, const netip::Addr& gateway,
                                          std::string_view iface) = 0;
  // Routes each through its own interface, via its gateway or on-link when
  // the gateway is invalid, as ifconfig::AddRoutes writes them; one outcome
  // per route, in order. Once the context has ended the rest fail with its
  // error.
  virtual ifconfig::Outcomes AddRoutes(const base::Context& ctx,
                                       std::span<const ifconfig::Route> routes) = 0;
  // Applies a DNS configuration to an interface.
  virtual sysdns::Applied ApplyDNS(std::string_view iface, const sysdns::Config& cfg) = 0;
  // A socket control function that binds each new socket to the interface.
  virtual base::Result<net::ControlFunc> Bind(std::string_view iface) = 0;
  // The gateway of the best default route of the family on the interface.
  virtual base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface) = 0;
  // The interface of the best default route of the family, skipping `avoid`.
  virtual base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid) = 0;
  virtual base::Result<void> DeleteHostRoute(const netip::Prefix& dst, const netip::Addr& gateway,
                                             std::string_view iface) = 0;
  virtual ifconfig::Outcomes DeleteRoutes(const base::Context& ctx,
                                          std::span<const ifconfig::Route> routes) = 0;
  // Whether the address lies in a subnet of one of the interface's own
  // addresses.
  virtual bool OnLink(std::string_view iface, const netip::Addr& addr) = 0;
  // Creates the adapter and gives it the MTU and addresses.
  virtual base::Result<std::shared_ptr<tun::Device>> OpenDevice(
      std::string_view name, int queues, int mtu, std::span<const netip::Prefix> addrs) = 0;
  // Puts on-link routes back.
  virtual ifconfig::Outcomes ReplaceRoutes(const base::Context& ctx, std::string_view iface,
                                           std::span<const netip::Prefix> prefixes) = 0;
  // Undoes ApplyDNS on the interface.
  virtual base::Result<void> RevertDNS(std::string_view iface) = 0;
  // For each prefix, the interfaces that hold a route for exactly it, from
  // one reading of the routing table.
  virtual base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
      std::span<const netip::Prefix> prefixes) = 0;
};

// The operating system itself.
std::shared_ptr<sys> osSys();

// On-link routes for the prefixes through one interface.
std::vector<ifconfig::Route> onLinkRoutes(std::string_view iface,
                                          std::span<const netip::Prefix> prefixes);

// Whether `addr` lies inside the subnet of one of the interface addresses
// `addrs` (each with its subnet's length). A single-address subnet (/32,
// /128) makes nothing on-link; an IPv4-mapped address counts as IPv4.
bool onLink(std::span<const netip::Prefix> addrs, const netip::Addr& addr);

}  // namespace desktop
