// A bounded queue offered without waiting, closed once by its producer.
//
// TryPut never blocks: a full queue refuses the entry, so a producer that
// feeds many readers is never held up by a slow one. A reader takes entries
// in order and, once the queue is closed and drained, learns that nothing
// more will come. Queue is a cheap handle (copies share one state), safe from
// any thread, and a Waitable for Select: ready while it holds an entry or
// after it was closed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/select.h"

namespace base {

template <class T>
class Queue final : public Waitable {
 public:
  explicit Queue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Appends `v` unless the queue is full or closed; false when refused.
  bool TryPut(T v) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed || state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(v));
    }
    state_->waiters.NotifyAll();
    return true;
  }

  // Ends the queue: entries already in it can still be taken. True for the
  // call that closed it.
  bool Close() {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return false;
      state_->closed = true;
    }
    state_->waiters.NotifyAll();
    return true;
  }

  // The oldest entry, if there is one.
  std::optional<T> TryTake() {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  // Waits for the oldest entry; nullopt when the queue is closed and empty,
  // or when `ctx` ends first.
  std::optional<T> Take(const Context& ctx) {
    for (;;) {
      if (auto v = TryTake()) return v;
      if (Closed()) return std::nullopt;
      if (Select(ctx, *this) == 0 && !Ready()) return std::nullopt;
    }
  }

  // True once Close was called (entries may still be waiting).
  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  bool Ready() const override {
    std::lock_guard lock(state_->mu);
    return state_->closed || !state_->items.empty();
  }
  WaitList& Waiters() const override { return state_->waiters; }

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> items;
    bool closed = false;
    WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace base
