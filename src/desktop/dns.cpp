// The tunnel's DNS on its adapter: applied at the end of every Configure,
// skipped when nothing changed, taken back before the adapter goes away.
#include <algorithm>

#include "desktop/host.h"

namespace desktop {

// The configuration is recorded before it is applied, so one that failed is not tried again while
// device and settings stay the same.
void Host::applyDNS(const std::string& dev, const sysdns::Config& cfg) {
  if (dns_.dev == dev && dns_.set.Equal(cfg)) return;
  // Must come before the new values are stored, since it needs the old device's name and then
  // empties dns_.
  revertDNS();
  dns_.dev = dev;
  dns_.set = cfg;
  if (cfg.Servers.empty()) return;
  sysdns::Applied r = sys_->ApplyDNS(dev, cfg);
  for (const sysdns::Server& s : r.Skipped) {
    log().Info("DNS server skipped: this system cannot use it from here",
               slog::String("server", s.String()));
  }
  if (r.Err) {
    log().Warn("applying the DNS", slog::String("device", dev), slog::Any("error", *r.Err));
    return;
  }
  std::vector<std::string> servers;
  for (const sysdns::Server& s : cfg.Servers) {
    if (std::find(r.Skipped.begin(), r.Skipped.end(), s) == r.Skipped.end()) {
      servers.push_back(s.String());
    }
  }
  // If the system skipped all the servers, nothing is in force and no revert is owed.
  if (servers.empty()) return;
  dns_.applied = true;
  log().Info("DNS applied", slog::String("device", dev), slog::Any("servers", servers),
             cfg.AllNames() ? slog::String("domains", "all") : slog::Any("domains", cfg.Domains));
}

void Host::revertDNS() {
  if (dns_.applied) {
    if (auto r = sys_->RevertDNS(dns_.dev); !r) {
      log().Warn("taking the DNS back", slog::String("device", dns_.dev),
                 slog::Any("error", r.error()));
    }
  }
  // Forgotten even when the revert failed, so a later call does not try it again.
  dns_ = dnsState{};
}

}  // namespace desktop
