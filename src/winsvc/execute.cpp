/*
 * Runs the daemon on its own thread while the calling thread answers the service manager's
 * requests. Both sides meet in one loop, which wakes for a request or for the daemon's result. A
 * stop only cancels the context; the loop goes on until the daemon has returned, and its result
 * decides the exit code.
 */
#include "winsvc/execute.h"

#include <thread>

#include "base/slot.h"

namespace winsvc {

std::uint32_t service::Execute(base::Queue<Control> requests, StatusReporter& status) const {
  std::uint32_t state = kStateStartPending;
  bool accepts = false;
  auto report = [&](std::uint32_t s, bool a) {
    state = s;
    accepts = a;
    status.Report(state, accepts);
  };
  report(kStateStartPending, false);

  std::shared_ptr<slog::Handler> handler = fallback;
  if (auto log = openEventLog()) {
    handler = std::make_shared<eventHandler>(*log, options.level());
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Slot<base::Result<void>> done;
  std::jthread task([&, ctx = ctx] { done.TryPut(daemon(ctx, handler, options)); });
  report(kStateRunning, true);

  std::optional<base::Result<void>> result;
  for (;;) {
    while (auto c = requests.TryTake()) {
      switch (*c) {
        case Control::kStop:
        case Control::kShutdown:
          report(kStateStopPending, false);
          cancel();
          break;
        case Control::kInterrogate:
          // Repeats the last report, so after a stop the answer is still stop pending with nothing
          // accepted.
          status.Report(state, accepts);
          break;
        case Control::kOther:
          break;
      }
    }
    if ((result = done.TryTake())) break;
    // A closed queue stays ready: then only the daemon's end is waited for.
    if (requests.Closed()) {
      base::Select(done);
    } else {
      base::Select(done, requests);
    }
  }
  cancel();
  task.join();
  // Only after the join, because the task reads handler by reference.
  handler.reset();
  if (*result) return 0;
  if (auto log = openEventLog()) {
    (void)(*log)->Report(EventType::kError, kEventID,
                         "vesperlin service: " + result->error().Message());
  }
  return 1;
}

}  // namespace winsvc
