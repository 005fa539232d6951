/*
 * Runs the service in the foreground until a stop signal ends its context. The access settings are
 * loaded first, because both the listener's options and the check on connecting peers are built
 * from them. A failure to load them or to serve is printed to standard error and also returned.
 */
#include <cstdio>

#include "app/service.h"
#include "base/fmt.h"
#include "base/stop_signal.h"
#include "confstore/confstore.h"
#include "daemonrun/daemonrun.h"
#include "ipc/access.h"
#include "slog/text_handler.h"

namespace app {

base::Result<void> runService(const options& o) {
  slog::TextOptions textOptions;
  textOptions.level = o.verbose ? slog::Level::kDebug : slog::Level::kInfo;
  auto toStderr = std::make_shared<slog::TextHandler>(stderr, textOptions);

  auto access = ipc::LoadAccess();
  if (!access) {
    auto e = base::Errorf("access settings: %w", access.error());
    std::fprintf(stderr, "vesperlin service: %s\n", e.Message().c_str());
    return base::Fail(e);
  }
  daemonrun::Options run;
  run.Dir = o.dir.empty() ? confstore::DefaultDir() : o.dir;
  const std::string socket = o.socket.empty() ? ipc::DefaultPath() : o.socket;
  // The socket's group on Linux; the pipe's extra accounts on Windows.
  ipc::ListenOptions listen{ipc::SocketGroup(), access->Sids()};
  // Both lambdas own copies, so neither depends on this function's locals.
  run.Listen = [socket, listen] { return ipc::Listen(socket, listen); };
  run.Allow = [a = *access](const ipc::Peer& p) { return a.Allow(p); };
  run.Name = "vesperlin service";

  auto [ctx, cancel] = base::WithStopSignals(base::Context::Background());
  auto r = daemonrun::Run(ctx, run, toStderr);
  // Run has returned, so the context is released on success and failure alike.
  cancel();
  if (!r) std::fprintf(stderr, "vesperlin service: %s\n", r.error().Message().c_str());
  return r;
}

}  // namespace app
