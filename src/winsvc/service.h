// The service under the Windows service manager: whether this process was
// started by it, handing the process to its dispatcher, and the daemon the
// service runs (the runner with the pipe, the access settings and the name
// "vesperlin service").
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "slog/slog.h"
#include "winsvc/winsvc.h"

namespace winsvc {

// True when the service manager started this process (its parent is the
// service manager's process). A failed question counts as no.
bool IsService();

// Hands the process to the service dispatcher under kServiceName; returns
// when the service has stopped, or with the dispatcher's error.
base::Result<void> Run(const Options& o);

// Loads the access settings and runs the runner: the pipe at o.pipe() open
// to the group and the admitted users, their admission check, logs to `log`.
base::Result<void> Daemon(const base::Context& ctx, std::shared_ptr<slog::Handler> log,
                          const Options& o);

}  // namespace winsvc
