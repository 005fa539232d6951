/*
 * Brings the service up and runs it on two threads, the daemon on the caller's and the control
 * server on its own. The log ring comes first, so that opening and migrating the store are already
 * recorded in it; a store or socket that cannot be opened ends the run before the second thread
 * starts. One cancellable context ties both halves together: a client's shutdown or the end of
 * serving cancels it for both.
 */
#include "daemonrun/daemonrun.h"

#include <thread>

#include "base/slot.h"
#include "confstore/confstore.h"
#include "daemon/engine_tunnel.h"
#include "desktop/host.h"
#include "ipc/server.h"
#include "ringlog/ringlog.h"

namespace daemonrun {

namespace {

// Engines with their host on this machine; CA files are allowed, since
// only a migrated plain file can name them.
base::Result<std::shared_ptr<daemond::Tunnel>> newEngine(const conf::Config& cfg,
                                                         const slog::Logger& log) {
  auto e = desktop::NewEngine(cfg, "", true, log);
  if (!e) return base::Fail(e.error());
  return std::shared_ptr<daemond::Tunnel>(std::make_shared<daemond::EngineTunnel>(std::move(*e)));
}

}  // namespace

base::Result<void> Run(const base::Context& parent, const Options& o,
                       std::shared_ptr<slog::Handler> next) {
  auto ring = ringlog::Ring::New(kRingSize);
  const slog::Logger log(ring->Handler(std::move(next)));
  const std::string name = o.Name.empty() ? "vesperlin daemon" : o.Name;

  auto store = confstore::Open(o.Dir);
  if (!store) return base::Fail(store.error());
  auto migrated = store->Migrate();
  if (!migrated.Names.empty() || migrated.Err) {
    log.Info("plain configuration files encrypted", slog::Any("tunnels", migrated.Names),
             slog::String("errors", migrated.Err ? migrated.Err->Message() : ""));
  }

  auto listener = o.Listen();
  if (!listener) return base::Fail(listener.error());

  auto [ctx, cancel] = base::WithCancel(parent);
  auto d = std::make_shared<daemond::Daemon>();
  d->Store = std::make_shared<const confstore::Store>(std::move(*store));
  d->NewTunnel = o.NewTunnel ? o.NewTunnel : newEngine;
  d->Logs = ring;
  d->Logger = log;
  // OnShutdown runs before the cancel, while the service is still up. Both are held as copies,
  // since the daemon calls this later from another thread.
  d->Shutdown = [on = o.OnShutdown, cancel = cancel] {
    if (on) on();
    cancel();
  };

  log.Info(name + " started", slog::String("dir", d->Store->Dir),
           slog::String("socket", (*listener)->Addr()));

  base::Slot<base::Result<void>> served;
  ipc::Server server;
  server.Handler = d;
  server.Allow = o.Allow;
  server.Logger = log;
  std::thread serving([&, ctx = ctx, cancel = cancel] {
    served.TryPut(server.Serve(ctx, **listener));
    cancel();
  });
  d->Run(ctx);
  serving.join();
  log.Info(name + " stopped");
  cancel();
  // The join guarantees a value here, since the serving thread puts its result before it ends.
  return *served.TryTake();
}

}  // namespace daemonrun
