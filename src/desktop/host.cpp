/*
 * Makes the changes one tunnel needs on the machine and remembers them, so that they can be
 * repaired and undone. Configure opens the adapter and brings its routes and DNS in line with the
 * settings; Protect chooses the physical interface and looks after the host route to the server;
 * Repair compares the remembered routes with the routing table; Close undoes the rest. Routes are
 * recorded only once the system has taken them. Trouble with the server's route is logged and not
 * returned, because the socket binding already keeps that traffic out of the tunnel.
 */
#include "desktop/host.h"

#include <algorithm>

#include "base/fmt.h"
#include "client/socket_control.h"
#include "direct/dial.h"

namespace desktop {
namespace {

bool contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The error of the first failed change of a batch, as `format` words it
// (prefix, cause); `done` is called for every change that was made.
template <class Done>
std::optional<base::Error> firstFailure(const char* format, std::span<const netip::Prefix> prefixes,
                                        const ifconfig::Outcomes& outcomes, Done done) {
  // The outcomes run parallel to the prefixes, and an empty one means success. If the second of
  // three fails, `done` is called for the first and third and the error names the second.
  std::optional<base::Error> first;
  for (std::size_t i = 0; i < prefixes.size(); i++) {
    if (!outcomes[i]) {
      done(prefixes[i]);
    } else if (!first) {
      first = base::Errorf(format, prefixes[i], *outcomes[i]);
    }
  }
  return first;
}

// The server as a single-address prefix, zone dropped.
netip::Prefix hostPrefix(const netip::Addr& a) {
  // Unmapping comes before the length is taken: an IPv4 server written as an IPv4-mapped IPv6
  // address gives a /32, not a /128.
  netip::Addr plain = a.Unmap().WithZone("");
  return netip::Prefix(plain, plain.BitLen());
}

// Wraps kOnlyThroughTunnel, so callers can recognise the case by its kind and not by its text.
base::Error onlyThroughTunnel() {
  return base::Errorf("%w: the interface to bind to is the TUN device", engine::kOnlyThroughTunnel);
}

}  // namespace

Host::Host(std::shared_ptr<desktop::sys> sys) : sys_(std::move(sys)) {}

slog::Logger Host::log() const {
  return Logger ? *Logger : slog::Discard();
}

std::string Host::devName() const {
  return dev_ ? dev_->Name() : std::string();
}

// Works by difference, so it can be called again with new settings: with routes A and B installed
// and B and C wanted, it adds C and then deletes A. On a failed route it returns early but keeps
// the device and a record of what worked, and the next call tries only the remainder. The DNS is
// reached only when the routes are in order.
base::Result<std::shared_ptr<tun::Device>> Host::Configure(const base::Context& ctx,
                                                           const engine::Settings& settings) {
  // The comparison includes the order, so the same addresses listed differently also replace the
  // adapter.
  if (dev_ && settings.Addresses != addrs_) {
    // The adapter is replaced; its routes go with it. The native rules'
    // routes are taken back too, so that the next ApplyRules installs them
    // all again rather than keeping those that went with the device.
    if (native_) takeBackRules(native_->dev);
    revertDNS();
    (void)dev_->Close();
    dev_.reset();
    addrs_.clear();
    installed_.clear();
    installedSet_.clear();
  }
  if (!dev_) {
    std::string name = Name.empty() ? std::string(kDefaultName) : Name;
    auto dev = sys_->OpenDevice(name, Queues, settings.MTU, settings.Addresses);
    if (!dev) return base::Fail(dev.error());
    dev_ = *dev;
    addrs_ = settings.Addresses;
  }
  const std::string dev = devName();

  std::vector<netip::Prefix> added;
  for (const netip::Prefix& p : settings.Routes) {
    if (!installedSet_.contains(p)) added.push_back(p);
  }
  if (!added.empty()) {
    auto outcomes = sys_->AddRoutes(ctx, onLinkRoutes(dev, added));
    auto failed = firstFailure("adding route %s: %w", added, outcomes, [&](const netip::Prefix& p) {
      installed_.push_back(p);
      installedSet_.insert(p);
    });
    if (failed) return base::Fail(*failed);
  }

  const std::set<netip::Prefix> wanted(settings.Routes.begin(), settings.Routes.end());
  std::vector<netip::Prefix> dropped;
  for (const netip::Prefix& p : installed_) {
    if (!wanted.contains(p)) dropped.push_back(p);
  }
  if (!dropped.empty()) {
    auto outcomes = sys_->DeleteRoutes(ctx, onLinkRoutes(dev, dropped));
    auto failed = firstFailure("deleting route %s: %w", dropped, outcomes,
                               [&](const netip::Prefix& p) { installedSet_.erase(p); });
    // Routes whose deletion failed are still in the set, so they stay in the list too and are
    // tried again by the next Configure.
    std::erase_if(installed_, [&](const netip::Prefix& p) { return !installedSet_.contains(p); });
    if (failed) return base::Fail(*failed);
  }
  applyDNS(dev, settings.Resolver);
  return dev_;
}

// The binding is what counts here: without an interface or a working bind the call fails, while
// routeServer reports its troubles only to the log. An Interface naming the tunnel's own device is
// refused, since the server's traffic would loop into the tunnel.
base::Result<engine::Protection> Host::Protect(const base::Context&, const netip::Addr& server) {
  const std::string dev = devName();
  if (!Interface.empty() && dev_ && Interface == dev) return base::Fail(onlyThroughTunnel());
  std::string iface = Interface;
  if (iface.empty()) {
    // The family is taken after unmapping, so a mapped IPv4 server follows the IPv4 default route.
    // The tunnel's device is passed along to be left out of the search.
    auto found = sys_->DefaultInterface(server.Unmap().Is6(), dev);
    if (!found) return base::Fail(found.error());
    iface = *found;
  }
  auto bind = control(*sys_, iface, Mark);
  if (!bind) return base::Fail(bind.error());
  routeServer(server, iface);
  return engine::Protection{*bind, iface};
}

base::Result<net::ControlFunc> Host::control(desktop::sys& sys, std::string_view iface,
                                             std::uint32_t mark) {
  // A failed bind is returned as it is; mark 0 means none, so the binding alone is enough.
  auto bind = sys.Bind(iface);
  if (!bind || mark == 0) return bind;
  return client::Controls({*bind, client::MarkSockets(mark)});
}

direct::Dial Host::DirectDial(std::string_view device) {
  // Copies: the dial runs on the direct stack's tasks and may outlive the host.
  return [sys = sys_, iface = Interface, mark = Mark, device = std::string(device)](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    netip::Addr ip;
    // The "ip" networks have no ports, so their address is parsed bare; the others carry address
    // and port.
    if (network.starts_with("ip")) {
      auto a = netip::Addr::Parse(address);
      if (!a) return base::Fail(a.error());
      ip = *a;
    } else {
      auto ap = netip::AddrPort::Parse(address);
      if (!ap) return base::Fail(ap.error());
      ip = ap->Addr();
    }
    std::string out = iface;
    if (out.empty()) {
      auto found = sys->DefaultInterface(ip.Unmap().Is6(), device);
      if (!found) return base::Fail(found.error());
      out = *found;
    }
    // Needed above all for a configured Interface, which may name the tunnel's own device.
    if (out == device) return base::Fail(onlyThroughTunnel());
    auto bind = control(*sys, out, mark);
    if (!bind) return base::Fail(bind.error());
    return direct::SystemDial(*bind)(ctx, network, address);
  };
}

// First works out the route that should exist, then moves from the recorded one to it. A server on
// the interface's own link, or one without a known gateway, wants none, so an earlier route is
// removed. An unchanged route is left alone; when the gateway changes, the old route is deleted
// before the new one is added.
void Host::routeServer(const netip::Addr& server, const std::string& iface) {
  std::optional<hostRoute> want;
  if (!sys_->OnLink(iface, server)) {
    auto gw = sys_->DefaultGateway(server.Unmap().Is6(), iface);
    if (gw) {
      want = hostRoute{hostPrefix(server), *gw, iface};
    } else {
      log().Warn("no gateway for the route to the server; relying on the binding alone",
                 slog::String("interface", iface), slog::Any("error", gw.error()));
    }
  }
  if (bypass_ && (!want || *bypass_ != *want)) {
    if (auto r = sys_->DeleteHostRoute(bypass_->dst, bypass_->gw, bypass_->iface); !r) {
      log().Warn("removing the route to the server", slog::Any("route", bypass_->dst),
                 slog::Any("error", r.error()));
    }
    bypass_.reset();
  }
  if (want && !bypass_) {
    if (auto r = sys_->AddHostRoute(want->dst, want->gw, want->iface); r) {
      // Recorded only after the system accepted it, so Close does not try to delete a route that
      // was refused.
      bypass_ = want;
    } else {
      log().Warn("adding the route to the server; relying on the binding alone",
                 slog::Any("route", want->dst), slog::Any("gateway", want->gw),
                 slog::Any("error", r.error()));
    }
  }
}

void Host::Repair(const base::Context& ctx, std::span<const std::string> otherDevices) {
  repairRoutes(ctx, otherDevices);
  repairNative(ctx);
}

void Host::repairRoutes(const base::Context& ctx, std::span<const std::string> otherDevices) {
  // One reading of the routing table answers for every route, the route to
  // the server last.
  std::vector<netip::Prefix> asked;
  // The order matters, since the answers are matched by position: with three installed routes,
  // holders 0 to 2 belong to them and the last one to the server.
  if (dev_) asked = installed_;
  if (bypass_) asked.push_back(bypass_->dst);
  if (asked.empty()) return;
  auto holders = sys_->RouteInterfaces(asked);
  if (!holders) {
    log().Warn(dev_ ? "checking the routes" : "checking the route to the server",
               slog::Any("error", holders.error()));
    return;
  }
  if (dev_) {
    const std::string dev = devName();
    std::vector<netip::Prefix> missing;
    std::vector<const std::vector<std::string>*> wasThrough;
    for (std::size_t i = 0; i < installed_.size(); i++) {
      const auto& h = (*holders)[i];
      // A route held by another tunnel's device counts as in place; otherwise two tunnels sharing
      // a route would keep taking it from each other.
      bool held =
          contains(h, dev) || std::any_of(otherDevices.begin(), otherDevices.end(),
                                          [&](const std::string& d) { return contains(h, d); });
      if (held) continue;
      missing.push_back(installed_[i]);
      // Points into `holders`, which must stay unchanged until the log lines below have been
      // written.
      wasThrough.push_back(&h);
    }
    if (!missing.empty()) {
      auto outcomes = sys_->ReplaceRoutes(ctx, dev, missing);
      for (std::size_t i = 0; i < missing.size(); i++) {
        if (outcomes[i]) {
          log().Warn("putting back a route", slog::Any("route", missing[i]),
                     slog::Any("error", *outcomes[i]));
        } else {
          log().Info("route put back", slog::Any("route", missing[i]), slog::String("device", dev),
                     slog::Any("was_through", *wasThrough[i]));
        }
      }
    }
  }
  if (bypass_) {
    // Only the interface is compared here; a new gateway is picked up by routeServer on the next
    // Protect.
    if (contains(holders->back(), bypass_->iface)) return;
    if (auto r = sys_->AddHostRoute(bypass_->dst, bypass_->gw, bypass_->iface); !r) {
      log().Warn("putting back the route to the server", slog::Any("route", bypass_->dst),
                 slog::Any("error", r.error()));
    } else {
      log().Info("route to the server put back", slog::Any("route", bypass_->dst),
                 slog::Any("gateway", bypass_->gw), slog::String("interface", bypass_->iface));
    }
  }
}

// The order matters: the native rules are cleared and the DNS is reverted while the adapter still
// exists, and the adapter goes last. Without a device, only the rules and the server's route are
// dealt with and the result is Ok.
base::Result<void> Host::Close() {
  if (native_) ClearRules(native_->dev);
  if (bypass_) {
    if (auto r = sys_->DeleteHostRoute(bypass_->dst, bypass_->gw, bypass_->iface); !r) {
      log().Warn("removing the route to the server", slog::Any("route", bypass_->dst),
                 slog::Any("error", r.error()));
    }
    bypass_.reset();
  }
  if (!dev_) return base::Ok();
  revertDNS();
  // The records are dropped even if closing fails, so a later Configure opens a new device; the
  // error still reaches the caller.
  auto r = dev_->Close();
  dev_.reset();
  addrs_.clear();
  installed_.clear();
  installedSet_.clear();
  return r;
}

}  // namespace desktop
