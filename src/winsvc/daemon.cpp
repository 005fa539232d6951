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
  // The pipe is open to the group and the admitted users beside the built-in accounts.
  ipc::ListenOptions listen{ipc::SocketGroup(), access->Sids()};
  run.Listen = [pipe = o.pipe(), listen] { return ipc::Listen(pipe, listen); };
  run.Allow = [a = *access](const ipc::Peer& p) { return a.Allow(p); };
  run.Name = "vesperlin service";
  return daemonrun::Run(ctx, run, std::move(log));
}

}  // namespace winsvc
