/*
 * Ends a context on SIGINT or SIGTERM through one process-wide flag: the handler sets it, and a
 * spawned task polls it every 50 ms.
 */
#include "base/stop_signal.h"

#include <atomic>
#include <chrono>
#include <csignal>

#include "base/spawn.h"

namespace base {

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) {
  stopRequested.store(true);
}

}  // namespace

std::pair<Context, CancelFunc> WithStopSignals(const Context& parent) {
  stopRequested.store(false);
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  auto [ctx, cancel] = WithCancel(parent);
  Spawn([ctx = ctx, cancel = cancel] {
    // WaitFor is both the pause between polls and the exit test.
    while (!ctx.WaitFor(std::chrono::milliseconds(50))) {
      if (stopRequested.load()) cancel();
    }
  });
  return {ctx, cancel};
}

}  // namespace base
