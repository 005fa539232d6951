// Waiting on several things at once, like a select over channels: contexts,
// slots and signals are Waitables; Select blocks until one of them is ready.
//
//   switch (base::Select(ctx, updates, kick)) {
//     case 0: return;                        // the context ended
//     case 1: if (auto u = updates.TryTake()) Apply(*u); break;
//     case 2: kick.TryTake(); Retry(); break;
//   }
//
// Readiness is a snapshot: with several consumers of one slot, TryTake may
// still find it empty, so callers take with TryTake and loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

// One waiting thread's wake-up flag. Notify may be called from any thread.
class Waker {
 public:
  void Notify();
  // Waits for a Notify since the last wait (or until `until`); false on timeout.
  bool WaitUntil(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The wakers to notify when a waitable's state changes. After Remove returns,
// the list no longer touches that waker.
class WaitList {
 public:
  void Add(Waker* w);
  void Remove(Waker* w);
  void NotifyAll();

 private:
  std::mutex mu_;
  std::vector<Waker*> wakers_;
};

// Something a thread can wait on. Ready() stays true once a context has ended
// or a signal is closed; a slot is ready while it holds an entry.
class Waitable {
 public:
  virtual bool Ready() const = 0;
  // The list that is notified whenever Ready() may have become true.
  virtual WaitList& Waiters() const = 0;

 protected:
  ~Waitable() = default;
};

// now + d on the steady clock, saturating instead of overflowing for huge d.
template <class Rep, class Period>
std::chrono::steady_clock::time_point TimeAfter(std::chrono::duration<Rep, Period> d) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const duration<double> left = steady_clock::time_point::max() - now;
  if (duration<double>(d) >= left) return steady_clock::time_point::max();
  if (d <= d.zero()) return now;
  return now + duration_cast<steady_clock::duration>(d);
}

using WaitableRef = std::reference_wrapper<const Waitable>;

// Blocks until one of the sources is ready and returns the index of the first
// ready one, in argument order (so put the context first to make it win).
std::size_t Select(std::initializer_list<WaitableRef> sources);
// The same with a time limit: nullopt when nothing became ready before `until`.
std::optional<std::size_t> SelectUntil(std::chrono::steady_clock::time_point until,
                                       std::initializer_list<WaitableRef> sources);

template <class... S>
std::size_t Select(const S&... sources) {
  return Select({WaitableRef(sources)...});
}
template <class... S>
std::optional<std::size_t> SelectUntil(std::chrono::steady_clock::time_point until,
                                       const S&... sources) {
  return SelectUntil(until, {WaitableRef(sources)...});
}
template <class Rep, class Period, class... S>
std::optional<std::size_t> SelectFor(std::chrono::duration<Rep, Period> d, const S&... sources) {
  return SelectUntil(TimeAfter(d), {WaitableRef(sources)...});
}

}  // namespace base
