/*
 * A one-way flag and its wait list, shared by all copies of a Signal.
 */
#include "base/slot.h"

#include <atomic>

namespace base {

struct Signal::State {
  std::atomic<bool> closed{false};
  WaitList waiters;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Close() {
  // exchange gives false to one caller only, and the flag is set before waiters wake.
  if (state_->closed.exchange(true)) return false;
  state_->waiters.NotifyAll();
  return true;
}

bool Signal::IsClosed() const {
  return state_->closed.load();
}

bool Signal::Wait(const Context& ctx) const {
  Select(*this, ctx);
  return IsClosed();
}

void Signal::Wait() const {
  Select(*this);
}

WaitList& Signal::Waiters() const {
  return state_->waiters;
}

}  // namespace base
