// The host's native rules: the rule set's exceptions as routes, planned and
// tracked per device by package native and written through sys in batches.
#include <algorithm>

#include "desktop/host.h"
#include "native/native.h"

namespace desktop {
namespace {

// The native package's route operations on sys, under one context.
class sysRouter final : public native::Router {
 public:
  sysRouter(desktop::sys& sys, const base::Context& ctx) : sys_(sys), ctx_(ctx) {}

  std::vector<std::optional<base::Error>> Add(std::span<const native::Route> routes) override {
    return sys_.AddRoutes(ctx_, rows(routes));
  }
  void Delete(std::span<const native::Route> routes) override {
    (void)sys_.DeleteRoutes(ctx_, rows(routes));
  }

 private:
  // A proxy route is on-link through the device; a direct one goes via the
  // physical gateway (on-link on the physical interface when there is none).
  static std::vector<ifconfig::Route> rows(std::span<const native::Route> routes) {
    std::vector<ifconfig::Route> out;
    out.reserve(routes.size());
    for (const native::Route& r : routes) {
      out.push_back({r.Dst, r.Proxy ? netip::Addr() : r.Gw, r.Iface});
    }
    return out;
  }

  desktop::sys& sys_;
  base::Context ctx_;
};

}  // namespace

base::Result<void> Host::ApplyRules(std::string_view device, std::shared_ptr<const rules::Set> set,
                                    std::span<const netip::Addr> servers) {
  return applyRules(base::Context::Background(), device, std::move(set), servers);
}

base::Result<void> Host::applyRules(const base::Context& ctx, std::string_view device,
                                    std::shared_ptr<const rules::Set> set,
                                    std::span<const netip::Addr> servers) {
  if (!set) return base::Fail(base::Error("no rule set"));
  const int slot = native::Slot(device);
  native::Plan plan = native::NewPlan(device, *set, servers);
  for (bool ipv6 : {false, true}) {
    auto iface = sys_->DefaultInterface(ipv6, device);
    if (!iface) continue;
    native::Physical& phys = ipv6 ? plan.Phys6 : plan.Phys4;
    phys.Interface = *iface;
    if (auto gw = sys_->DefaultGateway(ipv6, *iface)) phys.Gateway = *gw;
  }
  sysRouter router(*sys_, ctx);
  if (auto r = native::Apply(router, slot, plan); !r) return r;
  native_ = nativeState{std::move(set), std::vector<netip::Addr>(servers.begin(), servers.end()),
                        std::string(device)};
  return base::Ok();
}

void Host::takeBackRules(std::string_view device) {
  // Deleting runs to the end whatever becomes of the tunnel: routes left
  // behind would steer traffic after the tunnel is gone.
  sysRouter router(*sys_, base::Context::Background());
  native::Clear(router, device);
}

void Host::ClearRules(std::string_view device) {
  takeBackRules(device);
  native_.reset();
}

void Host::repairNative(const base::Context& ctx) {
  if (!native_) return;
  const nativeState n = *native_;
  forgetVanishedRules(n.dev);
  if (auto r = applyRules(ctx, n.dev, n.set, n.servers); !r) {
    log().Warn("rules: applying them again", slog::Any("error", r.error()));
  }
}

void Host::forgetVanishedRules(const std::string& device) {
  const int slot = native::Slot(device);
  const std::vector<native::Route> installed = native::Installed(slot);
  if (installed.empty()) return;
  std::vector<netip::Prefix> dsts;
  dsts.reserve(installed.size());
  for (const native::Route& r : installed) dsts.push_back(r.Dst);
  auto holders = sys_->RouteInterfaces(dsts);
  if (!holders) {
    log().Warn("rules: checking their routes", slog::Any("error", holders.error()));
    return;
  }
  std::vector<native::Route> gone;
  for (std::size_t i = 0; i < installed.size() && i < holders->size(); i++) {
    const auto& h = (*holders)[i];
    if (std::find(h.begin(), h.end(), installed[i].Iface) == h.end()) gone.push_back(installed[i]);
  }
  native::Forget(slot, gone);
}

}  // namespace desktop
