// The service manager's handler: reports the service's states, runs the
// daemon on a task of its own, and turns the manager's stop and shutdown
// requests into a cancelled context. The dispatcher's side (requests in,
// states out) is the small interface below, so the sequence is tested
// without a service manager; service_windows.cpp connects it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "slog/slog.h"
#include "winsvc/eventlog.h"
#include "winsvc/winsvc.h"

namespace winsvc {

enum class Control { kStop, kShutdown, kInterrogate, kOther };

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  // The state (kState...) and whether stop and shutdown are accepted.
  virtual void Report(std::uint32_t state, bool acceptsStop) = 0;
};

using DaemonFunc = std::function<base::Result<void>(
    const base::Context&, std::shared_ptr<slog::Handler>, const Options&)>;
using EventLogOpener = std::function<base::Result<std::shared_ptr<EventSink>>()>;

struct service {
  Options options;
  DaemonFunc daemon;                        // Daemon of service.h in the service
  EventLogOpener openEventLog;              // OpenEventLog in the service
  std::shared_ptr<slog::Handler> fallback;  // used when the event log cannot be opened

  // Runs until the daemon returns; the exit code: 0, or 1 after a failure
  // (also written to the event log as "vesperlin service: " and the error).
  std::uint32_t Execute(base::Queue<Control> requests, StatusReporter& status) const;
};

}  // namespace winsvc
