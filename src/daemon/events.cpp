// The event stream of one subscribed connection.
#include "daemon/daemon.h"
#include "engine/json.h"

namespace daemond {

// Runs on the caller's thread until ctx ends or emit returns false, then drops its entry from
// subs_. The state and tunnels slots carry only a wake-up: the status and the list are read when
// their event is sent.
void Daemon::Subscribe(const base::Context& ctx, const ipc::EmitFunc& emit) {
  auto sub = std::make_shared<subscriber>();
  {
    std::lock_guard lock(mu_);
    subs_.insert(sub);
  }
  // A new subscriber learns the current state and list at once.
  sub->state.TryPut(true);
  sub->tunnels.TryPut(true);

  std::optional<ringlog::Subscription> ring;
  if (Logs) ring = Logs->Subscribe();
  const base::Signal never;
  const base::Waitable* records =
      ring ? static_cast<const base::Waitable*>(&ring->Records) : &never;

  const auto interval = StatsInterval.count() > 0 ? StatsInterval : std::chrono::seconds(1);
  auto nextTick = std::chrono::steady_clock::now() + interval;
  const slog::Logger log = logger();

  for (bool more = true; more;) {
    if (ctx.Done()) break;
    // The tick is checked before waiting, so a steady flow of log records cannot hold back the
    // statistics.
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick += interval;
      // Ticks missed in a stall are dropped: with an interval of 1 s and a delay of 5 s, the next
      // tick is 1 s from now.
      if (nextTick < std::chrono::steady_clock::now()) {
        nextTick = std::chrono::steady_clock::now() + interval;
      }
      if (status().Engine.State == engine::State::kConnected)
        more = emit("stats", ipc::Json(stats()));
      continue;
    }
    auto ready = base::SelectUntil(nextTick, ctx, sub->state, sub->tunnels, *records);
    if (!ready) continue;
    switch (*ready) {
      case 0:
        more = false;
        break;
      case 1:
        if (sub->state.TryTake()) more = emit("state", ipc::Json(status()));
        break;
      case 2:
        if (sub->tunnels.TryTake()) {
          auto list = tunnelList();
          if (!list) {
            log.Error("listing tunnels", slog::Any("error", list.error()));
          } else {
            more = emit("tunnels", ipc::Json(*list));
          }
        }
        break;
      case 3:
        if (auto r = ring->Records.TryTake()) {
          more = emit("log", ipc::Json(*r));
        } else if (ring->Records.Closed()) {
          // A closed and drained stream is swapped for a signal nothing sets, so the loop goes on
          // waiting for the rest.
          records = &never;
        }
        break;
    }
  }

  if (ring) ring->Cancel();
  std::lock_guard lock(mu_);
  subs_.erase(sub);
}

}  // namespace daemond
