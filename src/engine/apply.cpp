// Turning a session's assignment into device settings and handing them to
// the host; a new device gets its reader tasks.
#include "engine/engine.h"

namespace engine {

base::Result<void> Engine::apply(const base::Context& ctx, const netip::Addr& server,
                                 const client::Config& cfg) {
  // One reading of the rules for the whole apply; a change while it runs
  // signals another apply.
  const RuleSetting ruling = Rules();
  auto settings = settingsForAssignment(server, cfg,
                                        {.AllowedRoutes = AllowedRoutes,
                                         .NativeRuleRoutes = nativeRoutes(ruling),
                                         .NoServerRoutes = NoServerRoutes,
                                         .MTU = MTU,
                                         .NoDNS = NoDNS,
                                         .OwnDNS = OwnDNS},
                                        log_);
  if (!settings) return base::Fail(settings.error());
  if (ruling.Native) settings->Rules = ruling.Set;
  const Settings& s = *settings;
  setNeverDivert(s.DNS);

  if (dev_ && s.Addresses != devAddrs_) {
    log_.Info("addresses changed; recreating the device", slog::Any("old", devAddrs_),
              slog::Any("new", s.Addresses));
  }
  auto dev = Host->Configure(ctx, s);
  if (!dev) return base::Fail(dev.error());
  installed_ = s.Routes;

  if (*dev != dev_) {
    // The host has closed the device it replaced, so its readers are ending:
    // joined now, not left to pile up until the engine stops.
    if (dev_) {
      (void)dev_->Close();
      logDeviceDrops(*dev_);
    }
    readers_.clear();
    dev_ = std::move(*dev);
    devAddrs_ = s.Addresses;
    path_.allowSrc.Store(std::make_shared<const std::vector<netip::Prefix>>(s.Addresses));
    startReaders(dev_);
    log_.Info("device up", slog::String("name", dev_->Name()), slog::Any("addresses", s.Addresses));
    const tun::Offloads o = dev_->Offloads();
    log_.Debug("device offloads", slog::Bool("segmentation", o.Segmentation),
               slog::Bool("udp", o.UDP));
    devUp(dev_, s.Addresses);
  }
  applyNative(ruling, dev_->Name(), server);

  update([&](engine::Status& st) {
    st.Device = dev_->Name();
    st.Addresses = s.Addresses;
    st.Routes = s.Routes;
    st.DNS = s.DNS;
  });
  return base::Ok();
}

void Engine::logDeviceDrops(tun::Device& dev) {
  if (auto dropped = dev.Offloads().Dropped; dropped > 0) {
    log_.Debug("device dropped super-packets it could not cut up",
               slog::Uint64("dropped", dropped));
  }
}

void Engine::startReaders(const std::shared_ptr<tun::Device>& dev) {
  for (tun::Device* queue : tun::Queues(*dev)) {
    readers_.emplace_back([this, dev, queue] { path_.fromDevice(*queue); });
  }
}

}  // namespace engine
