// One-slot queues offered without waiting, and signals closed once.
//
// A Slot holds at most one entry. Senders never block: TryPut leaves a full
// slot alone, Replace drops the unread entry for the newer one, so a slow
// reader always sees the newest state. A Signal is closed exactly once and
// wakes every waiter. Both are cheap handles (copies share one state), safe
// from any thread, and Waitables for Select.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/select.h"

namespace base {

template <class T>
class Slot final : public Waitable {
 public:
  Slot() : state_(std::make_shared<State>()) {}

  // Puts `v` when the slot is empty; false (and `v` dropped) when full.
  bool TryPut(T v) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->value) return false;
      state_->value.emplace(std::move(v));
    }
    state_->waiters.NotifyAll();
    return true;
  }

  // Puts `v`, dropping an entry nobody has taken yet.
  void Replace(T v) {
    {
      std::lock_guard lock(state_->mu);
      state_->value.reset();
      state_->value.emplace(std::move(v));
    }
    state_->waiters.NotifyAll();
  }

  // Takes the entry if there is one.
  std::optional<T> TryTake() {
    std::lock_guard lock(state_->mu);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  // Waits for an entry and takes it; nullopt when `ctx` ends first. An entry
  // already there is taken even if `ctx` has ended.
  std::optional<T> Take(const Context& ctx) {
    for (;;) {
      if (auto v = TryTake()) return v;
      if (Select(*this, ctx) == 1 && !Ready()) return std::nullopt;
    }
  }

  bool Ready() const override {
    std::lock_guard lock(state_->mu);
    return state_->value.has_value();
  }
  WaitList& Waiters() const override { return state_->waiters; }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> value;
    WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

class Signal final : public Waitable {
 public:
  Signal();

  // Closes the signal; true for the call that closed it, false afterwards.
  bool Close();
  bool IsClosed() const;
  // Waits until the signal is closed (true) or `ctx` ends first (false).
  bool Wait(const Context& ctx) const;
  // Waits until the signal is closed.
  void Wait() const;

  bool Ready() const override { return IsClosed(); }
  WaitList& Waiters() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
