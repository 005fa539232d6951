/*
 * Keeps contexts as a tree of shared states: a parent owns its children, a child refers back
 * weakly. An end, whether from a cancel function, the timer thread or the parent, goes through
 * State::Cancel, which marks the state once and then wakes waiters, drops the timer, ends the
 * children and starts the registered actions. Each state has its own mutex, and Cancel releases it
 * before calling out, so states are not locked on top of one another. One shared thread serves the
 * deadlines, sleeping until the earliest.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/spawn.h"

namespace base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

namespace context_detail {

using Clock = Context::Clock;
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

// An action registered with AfterFunc; whoever moves it out of kIdle first
// decides whether it runs (the ending context) or not (the stop function).
struct AfterAction {
  enum Phase { kIdle, kStarted, kStopped };
  std::atomic<int> phase{kIdle};
  std::function<void()> action;

  // The caller passes the owning pointer so that the action outlives the context while its thread
  // runs. The exchange lets it start once, and not after a stop.
  void Start(const std::shared_ptr<AfterAction>& self) {
    int idle = kIdle;
    if (!phase.compare_exchange_strong(idle, kStarted)) return;
    Spawn([self] {
      self->action();
      // Frees what the action captured, even if a stop function still holds this object.
      self->action = nullptr;
    });
  }
};

struct State {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::optional<TimerKey> timer;
  // Weak, since the parent owns its children and a strong link back would form a cycle that is
  // never freed.
  std::weak_ptr<State> parent;
  // Children are held here, so an AfterFunc on a child runs when the parent
  // ends even if nobody else keeps the child.
  std::vector<std::shared_ptr<State>> children;
  std::vector<std::shared_ptr<AfterAction>> actions;
  WaitList waiters;

  void Cancel(const Error& why, bool leaveParent);
};

// One thread ends every context whose deadline has passed, so a deadline
// costs a map entry rather than a thread.
class Timers {
 public:
  static Timers& Get() {
    // Never destroyed: its thread may still run while static objects go away.
    static Timers* timers = new Timers();
    return *timers;
  }

  TimerKey Add(Clock::time_point when, std::shared_ptr<State> state) {
    std::lock_guard lock(mu_);
    // The counter keeps keys distinct when two contexts share a deadline, so neither entry
    // replaces the other.
    TimerKey key{when, next_++};
    bool first = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, std::move(state));
    if (!started_) {
      started_ = true;
      Spawn([this] { Run(); });
    }
    // Only a new earliest deadline shortens the thread's sleep; later ones are found when it
    // wakes.
    if (first) cv_.notify_one();
    return key;
  }

  void Remove(const TimerKey& key) {
    std::shared_ptr<State> state;  // released after the lock
    std::lock_guard lock(mu_);
    if (auto it = queue_.find(key); it != queue_.end()) {
      state = std::move(it->second);
      queue_.erase(it);
    }
  }

 private:
  Timers() = default;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, because the entry may be removed while the wait has released the lock.
      auto when = queue_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::vector<std::shared_ptr<State>> due;
      const auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      // Cancel may call Remove, which takes this same mutex, so the due states are ended with it
      // released.
      lock.unlock();
      for (auto& s : due) s->Cancel(kDeadlineExceeded, true);
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::shared_ptr<State>> queue_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

void State::Cancel(const Error& why, bool leaveParent) {
  std::vector<std::shared_ptr<State>> endChildren;
  std::vector<std::shared_ptr<AfterAction>> runActions;
  std::optional<TimerKey> endTimer;
  {
    std::lock_guard lock(mu);
    // The first end wins: a cancel after the deadline leaves kDeadlineExceeded in place.
    if (done) return;
    done = true;
    err = why;
    // Taken out under the lock, so a child or action registered later sees done instead and is
    // ended or started by its registrar.
    endChildren.swap(children);
    runActions.swap(actions);
    endTimer.swap(timer);
  }
  // Done is already set, so a woken waiter finds the context ready.
  waiters.NotifyAll();
  if (endTimer) Timers::Get().Remove(*endTimer);
  // The children have left this state's list already, so they need not look for themselves there.
  for (auto& c : endChildren) c->Cancel(why, false);
  for (auto& a : runActions) a->Start(a);
  if (!leaveParent) return;
  if (auto p = parent.lock()) {
    std::shared_ptr<State> self;  // dropped after the parent's lock
    std::lock_guard lock(p->mu);
    auto it = std::find_if(p->children.begin(), p->children.end(),
                           [this](const auto& c) { return c.get() == this; });
    if (it != p->children.end()) {
      self = std::move(*it);
      p->children.erase(it);
    }
  }
}

}  // namespace context_detail

using context_detail::State;

Context::Context() = default;

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  Select(*this);
}

bool Context::WaitUntil(Clock::time_point until) const {
  return SelectUntil(until, *this).has_value();
}

WaitList& Context::Waiters() const {
  if (state_) return state_->waiters;
  // The background context never ends, so nothing is ever notified here.
  static WaitList* never = new WaitList();
  return *never;
}

namespace {

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent,
                                std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<State>();
  child->deadline = deadline;
  if (!parent) return child;
  child->parent = parent;
  std::optional<Error> ended;
  {
    std::lock_guard lock(parent->mu);
    // Checked under the lock that Cancel takes, so a child is either in the list when the parent
    // ends or inherits the parent's error here.
    if (parent->done) {
      ended = parent->err;
    } else {
      parent->children.push_back(child);
    }
  }
  if (ended) child->Cancel(*ended, false);
  return child;
}

CancelFunc CancelOf(std::shared_ptr<State> s) {
  return [s = std::move(s)] { s->Cancel(kCanceled, true); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_, parent.Deadline());
  return {Context(s), CancelOf(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto inherited = parent.Deadline();
  // The parent ends no later, so no timer is needed: with a parent due in 5 s and a request for 8
  // s, the child reports 5 s.
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  auto s = NewChild(parent.state_, deadline);
  if (deadline <= Context::Clock::now()) {
    s->Cancel(kDeadlineExceeded, true);
  } else {
    auto key = context_detail::Timers::Get().Add(deadline, s);
    bool ended;
    {
      std::lock_guard lock(s->mu);
      // The state may have ended between Add and here, when Cancel found no timer to remove; the
      // entry is then removed below.
      ended = s->done;
      if (!ended) s->timer = key;
    }
    if (ended) context_detail::Timers::Get().Remove(key);
  }
  return {Context(s), CancelOf(s)};
}

std::optional<Error> ErrOrPastDeadline(const Context& ctx) {
  // A recorded reason goes first, so a cancelled context still reports kCanceled after its
  // deadline.
  if (auto err = ctx.Err()) return err;
  if (auto d = ctx.Deadline(); d && Context::Clock::now() >= *d) return kDeadlineExceeded;
  return std::nullopt;
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> action) {
  using context_detail::AfterAction;
  auto a = std::make_shared<AfterAction>();
  a->action = std::move(action);
  // Weak, so a kept stop function does not keep the context's state alive.
  std::weak_ptr<State> weak;
  if (const auto& s = ctx.state_) {
    weak = s;
    bool ended;
    {
      std::lock_guard lock(s->mu);
      ended = s->done;
      if (!ended) s->actions.push_back(a);
    }
    if (ended) a->Start(a);
  }
  return [a, weak] {
    int idle = AfterAction::kIdle;
    if (!a->phase.compare_exchange_strong(idle, AfterAction::kStopped)) return false;
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      // Finds nothing if Cancel has already taken the list; its later Start then sees kStopped and
      // does nothing.
      std::erase(s->actions, a);
    }
    a->action = nullptr;
    return true;
  };
}

}  // namespace base
