#include "daemonrun/daemonrun.h"
#include "ipc/transport.h"
#include "winsvc/service.h"

namespace winsvc {

base::Result<void> Daemon(const base::Context& ctx, std::shared_ptr<slog::Handler> log,
                          const Options& o) {
  auto access = ipc::LoadAccess();
  if (!access) return base::Fail(access.error());
  daemonrun::Options run;
  run.Dir = o.dir();
  run.Listen = [pipe = o.pipe()] { return ipc::Listen(pipe, ipc::ListenOptions{}); };
  run.Allow = [a = *access](const ipc::Peer& p) { return a.Allow(p); };
  run.Name = "vesperlin service";
  return daemonrun::Run(ctx, run, std::move(log));
}

}  // namespace winsvc
