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

bool contains(std::span<const netip::Prefix> list, const netip::Prefix& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// The server as a single-address prefix, zone dropped.
netip::Prefix hostPrefix(const netip::Addr& a) {
  netip::Addr plain = a.Unmap().WithZone("");
  return netip::Prefix(plain, plain.BitLen());
}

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

base::Result<std::shared_ptr<tun::Device>> Host::Configure(const base::Context&,
                                                           const engine::Settings& settings) {
  if (dev_ && settings.Addresses != addrs_) {
    // The adapter is replaced; its routes go with it.
    revertDNS();
    (void)dev_->Close();
    dev_.reset();
    addrs_.clear();
    installed_.clear();
  }
  if (!dev_) {
    std::string name = Name.empty() ? std::string(kDefaultName) : Name;
    auto dev = sys_->OpenDevice(name, Queues, settings.MTU, settings.Addresses);
    if (!dev) return base::Fail(dev.error());
    dev_ = *dev;
    addrs_ = settings.Addresses;
  }
  const std::string dev = devName();
  for (const netip::Prefix& p : settings.Routes) {
    if (contains(installed_, p)) continue;
    if (auto r = sys_->AddRoute(dev, p); !r) {
      return base::Fail(base::Errorf("adding route %s: %w", p, r.error()));
    }
    installed_.push_back(p);
  }
  for (auto it = installed_.begin(); it != installed_.end();) {
    if (contains(settings.Routes, *it)) {
      ++it;
      continue;
    }
    if (auto r = sys_->DeleteRoute(dev, *it); !r) {
      return base::Fail(base::Errorf("deleting route %s: %w", *it, r.error()));
    }
    it = installed_.erase(it);
  }
  applyDNS(dev, settings.Resolver);
  return dev_;
}

base::Result<engine::Protection> Host::Protect(const base::Context&, const netip::Addr& server) {
  const std::string dev = devName();
  if (!Interface.empty() && dev_ && Interface == dev) return base::Fail(onlyThroughTunnel());
  std::string iface = Interface;
  if (iface.empty()) {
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
  auto bind = sys.Bind(iface);
  if (!bind || mark == 0) return bind;
  return client::Controls({*bind, client::MarkSockets(mark)});
}

direct::Dial Host::DirectDial(std::string_view device) const {
  // Copies: the dial runs on the direct stack's tasks and may outlive the host.
  return [sys = sys_, iface = Interface, mark = Mark, device = std::string(device)](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    netip::Addr ip;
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
    if (out == device) return base::Fail(onlyThroughTunnel());
    auto bind = control(*sys, out, mark);
    if (!bind) return base::Fail(bind.error());
    return direct::SystemDial(*bind)(ctx, network, address);
  };
}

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
      bypass_ = want;
    } else {
      log().Warn("adding the route to the server; relying on the binding alone",
                 slog::Any("route", want->dst), slog::Any("gateway", want->gw),
                 slog::Any("error", r.error()));
    }
  }
}

void Host::Repair(std::span<const std::string> otherDevices) {
  if (dev_) {
    const std::string dev = devName();
    for (const netip::Prefix& p : installed_) {
      auto holders = sys_->RouteInterfaces(p);
      if (!holders) {
        log().Warn("checking the routes", slog::Any("error", holders.error()));
        return;
      }
      bool held = contains(*holders, dev) ||
                  std::any_of(otherDevices.begin(), otherDevices.end(),
                              [&](const std::string& d) { return contains(*holders, d); });
      if (held) continue;
      if (auto r = sys_->ReplaceRoute(dev, p); !r) {
        log().Warn("putting back a route", slog::Any("route", p), slog::Any("error", r.error()));
      } else {
        log().Info("route put back", slog::Any("route", p), slog::String("device", dev),
                   slog::Any("was_through", *holders));
      }
    }
  }
  if (bypass_) {
    auto holders = sys_->RouteInterfaces(bypass_->dst);
    if (!holders) {
      log().Warn("checking the route to the server", slog::Any("error", holders.error()));
      return;
    }
    if (contains(*holders, bypass_->iface)) return;
    if (auto r = sys_->AddHostRoute(bypass_->dst, bypass_->gw, bypass_->iface); !r) {
      log().Warn("putting back the route to the server", slog::Any("route", bypass_->dst),
                 slog::Any("error", r.error()));
    } else {
      log().Info("route to the server put back", slog::Any("route", bypass_->dst),
                 slog::Any("gateway", bypass_->gw), slog::String("interface", bypass_->iface));
    }
  }
}

base::Result<void> Host::Close() {
  if (bypass_) {
    if (auto r = sys_->DeleteHostRoute(bypass_->dst, bypass_->gw, bypass_->iface); !r) {
      log().Warn("removing the route to the server", slog::Any("route", bypass_->dst),
                 slog::Any("error", r.error()));
    }
    bypass_.reset();
  }
  if (!dev_) return base::Ok();
  revertDNS();
  auto r = dev_->Close();
  dev_.reset();
  addrs_.clear();
  installed_.clear();
  return r;
}

}  // namespace desktop
