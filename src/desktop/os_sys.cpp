// The operating system's sys: the routing-table operations, the TUN device
// opener, the system's DNS and the socket binder.
#include "base/fmt.h"
#include "client/socket_control.h"
#include "desktop/sys.h"
#include "ifconfig/ifconfig.h"
#include "sysdns/apply.h"
#include "tun/open.h"

namespace desktop {
namespace {

// Holds no state: most calls pass straight to ifconfig, sysdns or client, with results and errors
// unchanged. Only OnLink, OpenDevice and ReplaceRoutes add steps of their own.
class os final : public sys {
 public:
  base::Result<void> AddHostRoute(const netip::Prefix& dst, const netip::Addr& gateway,
                                  std::string_view iface) override {
    return ifconfig::AddHostRoute(dst, gateway, iface);
  }
  ifconfig::Outcomes AddRoutes(const base::Context& ctx,
                               std::span<const ifconfig::Route> routes) override {
    return ifconfig::AddRoutes(ctx, routes);
  }
  sysdns::Applied ApplyDNS(std::string_view iface, const sysdns::Config& cfg) override {
    return sysdns::Apply(iface, cfg);
  }
  base::Result<net::ControlFunc> Bind(std::string_view iface) override {
    return client::BindToInterface(iface);
  }
  base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface) override {
    return ifconfig::DefaultGateway(ipv6, iface);
  }
  base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid) override {
    return ifconfig::DefaultInterface(ipv6, avoid);
  }
  base::Result<void> DeleteHostRoute(const netip::Prefix& dst, const netip::Addr& gateway,
                                     std::string_view iface) override {
    return ifconfig::DeleteHostRoute(dst, gateway, iface);
  }
  ifconfig::Outcomes DeleteRoutes(const base::Context& ctx,
                                  std::span<const ifconfig::Route> routes) override {
    return ifconfig::DeleteRoutes(ctx, routes);
  }
  bool OnLink(std::string_view iface, const netip::Addr& addr) override {
    // A failed address lookup gives false, the same answer as an address outside the interface's
    // subnets.
    auto addrs = ifconfig::Addrs(iface);
    return addrs && onLink(*addrs, addr);
  }
  base::Result<std::shared_ptr<tun::Device>> OpenDevice(
      std::string_view name, int queues, int mtu, std::span<const netip::Prefix> addrs) override {
    auto dev = tun::OpenDevice(name, queues);
    if (!dev) return base::Fail(base::Errorf("creating TUN device %s: %w", name, dev.error()));
    // The steps below use the name the device reports, not the one that was asked for.
    const std::string actual = (*dev)->Name();
    // Closes the device when a later step fails, so the caller gets either a configured device or
    // an error. The result of closing is dropped in favour of the error that caused it.
    auto fail = [&](const base::Error& e) -> base::Result<std::shared_ptr<tun::Device>> {
      (void)(*dev)->Close();
      return base::Fail(e);
    };
    if (auto r = ifconfig::SetMTU(actual, mtu); !r) return fail(r.error());
    if (auto r = ifconfig::SetAddrs(actual, addrs); !r) return fail(r.error());
    return *dev;
  }
  ifconfig::Outcomes ReplaceRoutes(const base::Context& ctx, std::string_view iface,
                                   std::span<const netip::Prefix> prefixes) override {
    // Replacing is adding again: there is no delete first, so the routes are never withdrawn in
    // between.
    return ifconfig::AddRoutes(ctx, onLinkRoutes(iface, prefixes));
  }
  base::Result<void> RevertDNS(std::string_view iface) override { return sysdns::Revert(iface); }
  base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
      std::span<const netip::Prefix> prefixes) override {
    return ifconfig::RouteInterfaces(prefixes);
  }
};

}  // namespace

std::shared_ptr<sys> osSys() {
  return std::make_shared<os>();
}

std::vector<ifconfig::Route> onLinkRoutes(std::string_view iface,
                                          std::span<const netip::Prefix> prefixes) {
  std::vector<ifconfig::Route> routes;
  routes.reserve(prefixes.size());
  // The empty gateway is the invalid address, which AddRoutes takes to mean on-link. Routes keep
  // the order of the prefixes, so outcomes can be matched to them by index.
  for (const netip::Prefix& p : prefixes) routes.push_back({p, {}, std::string(iface)});
  return routes;
}

bool onLink(std::span<const netip::Prefix> addrs, const netip::Addr& addr) {
  const netip::Addr a = addr.Unmap();
  for (const netip::Prefix& p : addrs) {
    netip::Prefix subnet(p.Addr().Unmap(), p.Bits());
    if (!subnet.IsValid() || subnet.IsSingleIP()) continue;
    // The zone is dropped so that fe80::1%eth0 is compared as plain fe80::1.
    if (subnet.Masked().Contains(a.WithZone(""))) return true;
  }
  return false;
}

}  // namespace desktop
