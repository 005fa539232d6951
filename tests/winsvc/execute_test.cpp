// The service manager's handler: the states it reports, stop and shutdown as
// a cancelled context, the exit code and the error event.
#include "winsvc/execute.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/slot.h"

namespace winsvc {
namespace {

// The mutex is needed because events are written on the thread that runs Execute and read by the
// test.
struct recordedSink final : EventSink {
  std::mutex mu;
  std::vector<std::pair<EventType, std::string>> events;
  base::Result<void> Report(EventType type, std::uint32_t id, const std::string& text) override {
    EXPECT_EQ(id, kEventID);
    std::lock_guard lock(mu);
    events.emplace_back(type, text);
    return base::Ok();
  }
};

struct recordedStatus final : StatusReporter {
  std::mutex mu;
  // Pairs of the reported state and whether the service accepts controls in that state, in order
  // of arrival.
  std::vector<std::pair<std::uint32_t, bool>> reports;
  base::Slot<std::uint32_t> latest;
  void Report(std::uint32_t state, bool accepts) override {
    {
      std::lock_guard lock(mu);
      reports.emplace_back(state, accepts);
    }
    latest.Replace(state);
  }
};

// Holds everything one run of Execute touches. The event log opener made here keeps a pointer to
// the harness, so the harness must stay in place while the service is in use.
struct harness {
  std::shared_ptr<recordedSink> sink = std::make_shared<recordedSink>();
  bool eventLogWorks = true;
  base::Queue<Control> requests{16};
  recordedStatus status;
  base::Slot<bool> daemonStarted;

  service make(DaemonFunc daemon, Options o = {}) {
    service s;
    s.options = std::move(o);
    s.daemon = std::move(daemon);
    // eventLogWorks is read when Execute opens the log, so a test may set it at any time before
    // the run.
    s.openEventLog = [this]() -> base::Result<std::shared_ptr<EventSink>> {
      if (!eventLogWorks) return base::Fail(base::Error("no event log"));
      return std::static_pointer_cast<EventSink>(sink);
    };
    s.fallback = slog::DiscardHandler();
    return s;
  }

  // Runs Execute on its own thread (joined when the harness goes); its exit
  // code arrives in the slot.
  base::Slot<std::uint32_t> run(const service& s) {
    base::Slot<std::uint32_t> code;
    // The thread works on its own copy of the service, while requests and status are the harness's
    // own. The copied slot shares its entry with the one returned, which is how the exit code
    // reaches the caller.
    thread = std::jthread([this, s, code]() mutable { code.TryPut(s.Execute(requests, status)); });
    return code;
  }
  // Declared last so that it is destroyed first: the join then happens while the queue, the status
  // and the sink still exist.
  std::jthread thread;
};

// Waits at most 20 s for an entry (a deadline, then a failure).
template <class T>
T await(base::Slot<T>& slot, const char* what) {
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto v = slot.Take(ctx.first);
  // Cancels the context once the wait is over, so that its timer does not linger.
  ctx.second();
  if (!v) ADD_FAILURE() << "no " << what << " within 20 s";
  // After a timeout the caller gets a default value. For an exit code that is 0, which looks like
  // success, so the failure recorded above is what fails the test.
  return v.value_or(T{});
}

TEST(Execute, StopAndShutdownCancelTheDaemon) {
  for (Control stop : {Control::kStop, Control::kShutdown}) {
    harness h;
    auto s = h.make([&](const base::Context& ctx, std::shared_ptr<slog::Handler> log,
                        const Options&) -> base::Result<void> {
      slog::Logger(log).Info("running");
      slog::Logger(log).Debug("quiet");
      h.daemonStarted.TryPut(true);
      // Blocks until the context is cancelled, so the daemon can end only through the stop
      // request.
      base::Select(ctx);
      return base::Ok();
    });
    auto code = h.run(s);
    // Waiting here makes sure the daemon is running before the first request is queued.
    await(h.daemonStarted, "daemon start");
    // A control the service does not handle must leave no trace in the reports, while an
    // interrogation repeats the current state.
    h.requests.TryPut(Control::kOther);
    h.requests.TryPut(Control::kInterrogate);
    h.requests.TryPut(stop);
    EXPECT_EQ(await(code, "exit code"), 0u);
    // The last state expected from Execute is stop pending; a stopped state is not among its
    // reports.
    std::lock_guard lock(h.status.mu);
    using R = std::vector<std::pair<std::uint32_t, bool>>;
    EXPECT_EQ(h.status.reports, (R{{kStateStartPending, false},
                                   {kStateRunning, true},
                                   {kStateRunning, true},  // the interrogation
                                   {kStateStopPending, false}}));
    std::lock_guard sinkLock(h.sink->mu);
    ASSERT_EQ(h.sink->events.size(), 1u);  // info: yes; debug: not without -v
    EXPECT_EQ(h.sink->events[0].second, "running");
  }
}

TEST(Execute, FailureWritesAnErrorEventAndExitsOne) {
  for (bool eventLogWorks : {true, false}) {
    harness h;
    h.eventLogWorks = eventLogWorks;
    // Keeps the handler the daemon was given. It is read only after the exit code has arrived, by
    // which time the daemon has returned.
    std::shared_ptr<slog::Handler> given;
    auto s = h.make(
        [&](const base::Context&, std::shared_ptr<slog::Handler> log,
            const Options&) -> base::Result<void> {
          given = log;
          return base::Fail(base::Errorf("configuration directory %s: %w", "D:\\conf",
                                         base::Error("access is denied")));
        },
        Options{.Verbose = true});
    auto code = h.run(s);
    EXPECT_EQ(await(code, "exit code"), 1u);
    if (eventLogWorks) {
      EXPECT_TRUE(given->Enabled(slog::Level::kDebug));  // -v
      ASSERT_EQ(h.sink->events.size(), 1u);
      EXPECT_EQ(h.sink->events[0].first, EventType::kError);
      EXPECT_EQ(h.sink->events[0].second,
                "vesperlin service: configuration directory D:\\conf: access is denied");
    } else {
      // Without an event log the service still runs the daemon, with the fallback handler itself,
      // and the exit code is 1 all the same.
      EXPECT_EQ(given, s.fallback);
      EXPECT_TRUE(h.sink->events.empty());
    }
  }
}

TEST(Execute, AnEndFromInsideStopsTheService) {
  // A client's "shutdown" ends the daemon without any request from the manager.
  harness h;
  // Returns at once and ignores its context. Execute must notice this although its request queue
  // stays empty, and exit with 0.
  auto s = h.make([](const base::Context&, std::shared_ptr<slog::Handler>,
                     const Options&) -> base::Result<void> { return base::Ok(); });
  auto code = h.run(s);
  EXPECT_EQ(await(code, "exit code"), 0u);
  h.requests.Close();
}

}  // namespace
}  // namespace winsvc
