/*
 * Blocks a thread until one of several sources is ready. A wait puts one waker from its own stack
 * on each source's list, rechecks the sources after every wake-up and takes the waker off again
 * before returning. Notifying locks the list first, then the waker.
 */
#include "base/select.h"

#include <algorithm>

namespace base {

void Waker::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_one();
}

bool Waker::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  if (until == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lock, [&] { return notified_; });
  } else if (!cv_.wait_until(lock, until, [&] { return notified_; })) {
    return false;
  }
  // Clearing the flag uses up every notification so far; one that came before the wait has already
  // ended it at once.
  notified_ = false;
  return true;
}

void WaitList::Add(Waker* w) {
  std::lock_guard lock(mu_);
  wakers_.push_back(w);
}

void WaitList::Remove(Waker* w) {
  std::lock_guard lock(mu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

void WaitList::NotifyAll() {
  // Held while notifying so that a waker is never touched after Remove.
  std::lock_guard lock(mu_);
  for (Waker* w : wakers_) w->Notify();
}

std::optional<std::size_t> SelectUntil(std::chrono::steady_clock::time_point until,
                                       std::initializer_list<WaitableRef> sources) {
  auto firstReady = [&]() -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (const Waitable& s : sources) {
      if (s.Ready()) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = firstReady()) return i;

  Waker waker;
  for (const Waitable& s : sources) s.Waiters().Add(&waker);
  std::optional<std::size_t> result;
  // Registered before checking, so a change after the check wakes us.
  while (!(result = firstReady())) {
    if (!waker.WaitUntil(until)) {
      // A source may have become ready just as the time ran out, so all get one last look.
      result = firstReady();
      break;
    }
  }
  for (const Waitable& s : sources) s.Waiters().Remove(&waker);
  return result;
}

std::size_t Select(std::initializer_list<WaitableRef> sources) {
  // Without a time limit the wait cannot expire, so the result holds a value; an empty list blocks
  // forever.
  return *SelectUntil(std::chrono::steady_clock::time_point::max(), sources);
}

}  // namespace base
