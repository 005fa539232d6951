// The runner: turns the store, the log ring, the daemon and the control
// server into a running service. It knows nothing of how the process was
// started: the service role of the process entry (or, on Windows, the
// service manager's glue) gives it a directory, a way to open the control
// socket, an admission function and where logs go next.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "daemon/daemon.h"
#include "ipc/transport.h"
#include "slog/slog.h"

namespace daemonrun {

// Records the ring keeps.
inline constexpr std::size_t kRingSize = 2000;

struct Options {
  std::string Dir;  // configuration directory
  std::function<base::Result<std::unique_ptr<ipc::Listener>>()> Listen;
  std::function<bool(const ipc::Peer&)> Allow;  // none admits everyone
  std::string Name;                             // in the start and stop lines; "vesperlin daemon"
  std::function<void()> OnShutdown;             // called when a client asks to shut down
  // Builds a tunnel; none: an engine with its host on this machine.
  daemond::NewTunnelFunc NewTunnel;
};

// Runs until ctx ends, a client asks for "shutdown", or serving fails for
// good (that error). Every log line goes into the ring and on to `next`.
base::Result<void> Run(const base::Context& ctx, const Options& o,
                       std::shared_ptr<slog::Handler> next);

}  // namespace daemonrun
