/*
 * Runs an action when a context ends; the callback shares ownership of the done state and marks it
 * finished only after the action, releasing a waiting stop.
 */
#include "client/context_action.h"

namespace client {

contextAction::contextAction(const base::Context& ctx, std::function<void()> action) {
  stop_ = base::AfterFunc(ctx, [d = done_, action = std::move(action)] {
    action();
    std::lock_guard lk(d->mu);
    d->finished = true;
    d->cv.notify_all();
  });
}

bool contextAction::stop() {
  if (stopped_) return false;
  stopped_ = true;
  if (stop_()) return true;
  std::unique_lock lk(done_->mu);
  done_->cv.wait(lk, [&] { return done_->finished; });
  return false;
}

}  // namespace client
