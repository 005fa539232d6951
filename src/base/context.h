// Contexts: cancellation and deadlines handed down a tree of operations.
//
// A Context is a cheap handle; copies share one state. A context ends when its
// cancel function is called, when its deadline passes, or when its parent
// ends; once ended it stays ended and Err() tells why (kCanceled or
// kDeadlineExceeded, compared by identity). Ending a context ends all of its
// children. Every operation is safe from any thread.
//
// Call the cancel function when the work is done, also on success: it
// releases the context's place in its parent and its deadline timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/select.h"

namespace base {

// "context canceled": the context's cancel function was called.
extern const Error kCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error kDeadlineExceeded;

namespace context_detail {
struct State;
}

class Context final : public Waitable {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no deadline.
  Context();
  static Context Background() { return Context(); }

  // True once the context has ended.
  bool Done() const;
  // Why the context ended (kCanceled or kDeadlineExceeded); nullopt while it runs.
  std::optional<Error> Err() const;
  // The time at which the context will end by itself, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context has ended.
  void Wait() const;
  // Blocks until the context has ended or `d` has passed; true when it ended.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(TimeAfter(d));
  }
  bool WaitUntil(Clock::time_point until) const;

  // Waitable: ready once ended.
  bool Ready() const override { return Done(); }
  WaitList& Waiters() const override;

 private:
  explicit Context(std::shared_ptr<context_detail::State> s) : state_(std::move(s)) {}
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  friend std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> action);

  std::shared_ptr<context_detail::State> state_;
};

// Ends a context with kCanceled; later calls do nothing.
using CancelFunc = std::function<void()>;
// Unregisters an AfterFunc action: true if this call kept the action from
// running; false if it has already started (or finished) or was stopped before.
using StopFunc = std::function<bool()>;

// A child context that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child context that also ends at `deadline` (with kDeadlineExceeded). A
// parent's earlier deadline stays in force; a deadline already past gives a
// context that has ended.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);

template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::duration<Rep, Period> timeout) {
  return WithDeadline(parent, TimeAfter(timeout));
}

// Runs `action` on a thread of its own once `ctx` has ended (at once if it
// already has). Contexts that never end never run it.
StopFunc AfterFunc(const Context& ctx, std::function<void()> action);

// Err(), or kDeadlineExceeded once the deadline has passed although the timer
// has not ended the context yet: for code that gave the deadline to a
// connection, whose own timeout can come first.
std::optional<Error> ErrOrPastDeadline(const Context& ctx);

// Sleeps for `d` unless `ctx` ends first. True when the whole time passed,
// false when the context ended (also if it had ended before the call).
template <class Rep, class Period>
bool Sleep(const Context& ctx, std::chrono::duration<Rep, Period> d) {
  if (ctx.Done()) return false;
  return !ctx.WaitUntil(TimeAfter(d));
}

}  // namespace base
