/*
 * Builds an engine from a tunnel configuration and wires it to a host that runs on the real
 * operating system. Each check that can fail comes before the host and engine exist, so an error
 * leaves nothing half built to undo.
 */
#include "base/fmt.h"
#include "desktop/host.h"
#include "desktop/platform.h"

namespace desktop {

const base::Error kNoPassword("no password");

base::Result<std::unique_ptr<engine::Engine>> NewEngine(const conf::Config& cfg,
                                                        std::string_view password, bool allowFiles,
                                                        std::optional<slog::Logger> logger) {
  if (auto v = cfg.Validate(); !v) return base::Fail(v.error());
  // The argument wins over cfg.Password, and an empty argument counts as not given.
  std::string pass(password.empty() ? std::string_view(cfg.Password) : password);
  if (pass.empty()) return base::Fail(kNoPassword);
  if (cfg.Mark != 0 && !kMarks) {
    return base::Fail(base::Error("[Interface] Mark: firewall marks are supported on Linux only"));
  }
  auto tlsConfig = cfg.TLSConfig(allowFiles);
  if (!tlsConfig) return base::Fail(tlsConfig.error());

  int queues = cfg.Queues == 0 ? 1 : cfg.Queues;
  // Unlike a mark, which fails the call, extra queues are only reduced: 4 becomes 1 here when
  // kMultiQueue is false.
  if (queues > 1 && !kMultiQueue) {
    if (logger) {
      logger->Warn("Queues: this platform's TUN devices have one queue; using 1",
                   slog::Int("queues", queues));
    }
    queues = 1;
  }
  auto host = std::make_shared<Host>(osSys());
  host->Name = cfg.Name;
  host->Queues = queues;
  host->Interface = cfg.BindInterface;
  host->Mark = cfg.Mark;
  // Copied, because the engine takes the logger by move further down.
  host->Logger = logger;

  auto e = std::make_unique<engine::Engine>();
  e->Dialer.Server = cfg.URL;
  e->Dialer.Client = cfg.Client;
  e->Dialer.Password = std::move(pass);
  e->Dialer.TLSConfig = std::move(*tlsConfig);
  e->Dialer.Transport = cfg.Transport;
  e->Host = std::move(host);
  e->MTU = cfg.MTU;
  e->AllowedRoutes = cfg.AllowedRoutes;
  e->NoServerRoutes = cfg.NoServerRoutes;
  e->NoDNS = cfg.NoDNS;
  e->OwnDNS = cfg.DNS;
  e->Logger = std::move(logger);
  return e;
}

}  // namespace desktop
