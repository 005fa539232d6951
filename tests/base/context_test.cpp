/*
 * Checks how a Context ends and who hears of it: by a cancel function, by its own deadline or
 * through its parent, with the first reason kept. The tests then cover the ways to wait for that
 * end, from WaitFor, Wait and Sleep to actions registered with AfterFunc. Short sleeps give a late
 * timer or action time to show itself, and kSoon bounds many of the waits so that a lost wake-up
 * fails rather than hangs. Signal and Slot carry results out of actions that run on other threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/slot.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Generous bound for "soon": far above any expected latency, far below the
// test timeout.
constexpr auto kSoon = 5s;

// False for a context that has not ended, because Err() is then empty; otherwise the stored reason
// is matched by identity, not by text.
bool IsErr(const Context& ctx, const Error& want) {
  auto err = ctx.Err();
  return err && err->Is(want);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(Context().Done());
}

TEST(Context, CancelEndsTheContextAndItsDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(IsErr(grandchild, kCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(IsErr(parent, kCanceled));
  EXPECT_EQ(parent.Err()->Message(), "context canceled");
  cancelParent();  // later calls do nothing
  cancelGrandchild();
  cancelSibling();
  EXPECT_TRUE(IsErr(parent, kCanceled));
}

TEST(Context, ChildOfEndedParentIsEndedWithTheParentsError) {
  // A negative timeout puts the deadline in the past, so the context is already ended on return
  // and the child below starts from an ended parent.
  auto [parent, cancel] = WithTimeout(Context::Background(), -1s);
  ASSERT_TRUE(IsErr(parent, kDeadlineExceeded));
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(IsErr(child, kDeadlineExceeded));
  cancel();
  cancelChild();
}

TEST(Context, DeadlinePassesAndPropagates) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(parent);
  ASSERT_TRUE(parent.Deadline());
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(kSoon));
  EXPECT_TRUE(IsErr(parent, kDeadlineExceeded));
  EXPECT_TRUE(IsErr(child, kDeadlineExceeded));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  cancel();
  cancelChild();
  EXPECT_TRUE(IsErr(child, kDeadlineExceeded));  // the first reason stays
}

TEST(Context, EarlierParentDeadlineStaysInForce) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  auto [later, cancelLater] = WithTimeout(parent, 2h);
  auto [sooner, cancelSooner] = WithTimeout(parent, 1min);
  // The child asked for 2h but the parent ends after 1h, so the parent's deadline applies; the
  // 1min request is earlier and stays.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  cancel();
  EXPECT_TRUE(IsErr(later, kCanceled));
  EXPECT_TRUE(IsErr(sooner, kCanceled));
  cancelLater();
  cancelSooner();
}

TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  cancel();
  // Sleeps past the 10ms deadline, so a timer that replaced the first reason would be noticed.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(IsErr(ctx, kCanceled));
}

TEST(Context, LaterDeadlineDoesNotHoldBackAnEarlierOne) {
  // One timer thread serves every deadline: a new earlier deadline must not
  // wait behind a later one registered first.
  auto [slow, cancelSlow] = WithTimeout(Context::Background(), 1h);
  auto start = std::chrono::steady_clock::now();
  auto [fast, cancelFast] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(fast.WaitFor(kSoon));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSoon);
  EXPECT_FALSE(slow.Done());
  cancelSlow();
  cancelFast();
}

TEST(Context, ManyDeadlinesAllEnd) {
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  // Timeouts run from 50ms down to 1ms, so later registrations tend to fall due first.
  for (int i = 0; i < 50; ++i) ctxs.push_back(WithTimeout(Context::Background(), (50 - i) * 1ms));
  for (auto& [ctx, cancel] : ctxs) {
    EXPECT_TRUE(ctx.WaitFor(kSoon));
    EXPECT_TRUE(IsErr(ctx, kDeadlineExceeded));
    cancel();
  }
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::jthread canceler([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, SleepIsInterruptible) {
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceler([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Sleep returns true when the full time has passed and false when the context ends first, here
  // after about 10ms instead of 1h.
  EXPECT_FALSE(Sleep(ctx, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSoon);
  EXPECT_FALSE(Sleep(ctx, 0s));  // ended before the call
}

TEST(AfterFunc, RunsOnItsOwnThreadWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Slot<std::thread::id> ran;
  // The Slot is captured by copy, and the copies share one state, so the value put by the action
  // reaches the Take below.
  StopFunc stop = AfterFunc(ctx, [ran]() mutable { ran.TryPut(std::this_thread::get_id()); });
  EXPECT_FALSE(ran.Ready());
  cancel();
  // ctx has already ended, so the wait needs a separate context to bound it.
  auto [waitCtx, cancelWait] = WithTimeout(Context::Background(), kSoon);
  auto id = ran.Take(waitCtx);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
  EXPECT_FALSE(stop());  // already ran
  cancelWait();
}

TEST(AfterFunc, StopKeepsTheActionFromRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ran = false;
  StopFunc stop = AfterFunc(ctx, [&ran] { ran = true; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());  // only the first call stops it
  cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
}

TEST(AfterFunc, OnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Signal ran;
  StopFunc stop = AfterFunc(ctx, [ran]() mutable { ran.Close(); });
  auto [waitCtx, cancelWait] = WithTimeout(Context::Background(), kSoon);
  EXPECT_TRUE(ran.Wait(waitCtx));
  EXPECT_FALSE(stop());
  cancelWait();
}

TEST(AfterFunc, StopReportsARunningAction) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal started, release;
  StopFunc stop = AfterFunc(ctx, [started, release]() mutable {
    started.Close();
    release.Wait();
  });
  cancel();
  started.Wait();
  // started guarantees that the action is in progress here. stop() has to return without waiting
  // for it, since release is closed only afterwards and waiting would deadlock.
  EXPECT_FALSE(stop());
  release.Close();
}

TEST(AfterFunc, NeverRunsOnBackground) {
  StopFunc stop = AfterFunc(Context::Background(), [] { FAIL() << "ran"; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
}

TEST(AfterFunc, OnAChildNobodyKeepsRunsWhenTheParentEnds) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Signal ran;
  {
    auto [child, cancelChild] = WithCancel(parent);
    // The child, its cancel function and the stop function are all dropped at the end of this
    // block, yet the action must still run when the parent is canceled.
    AfterFunc(child, [ran]() mutable { ran.Close(); });
  }
  cancel();
  auto [waitCtx, cancelWait] = WithTimeout(Context::Background(), kSoon);
  EXPECT_TRUE(ran.Wait(waitCtx));
  cancelWait();
}

TEST(Context, ConcurrentChildrenAndCancel) {
  // Children made, canceled and ended from several threads while the parent
  // ends: every action either is stopped or runs, exactly once.
  constexpr int kThreads = 4, kEach = 100;
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> stopped = 0;
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, parent] {
      for (int i = 0; i < kEach; ++i) {
        // Timeouts cycle through 0 to 300 microseconds, so deadlines, cancels and stops overlap in
        // varying order.
        auto [child, cancel] = WithTimeout(parent, std::chrono::microseconds(i % 7 * 50));
        auto stop = AfterFunc(child, [ran] { ++*ran; });
        if (i % 3 == 0) cancel();
        // stop() returns true only when it kept the action from running, so each such child is
        // taken off the expected count.
        if (i % 2 == 0 && stop()) ++stopped;
        if (i % 5 == 0) cancel();
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  cancelParent();
  // Clearing the jthreads joins them, so stopped is final before it is subtracted from the 400
  // registrations.
  workers.clear();
  const int want = kThreads * kEach - stopped;
  for (auto until = std::chrono::steady_clock::now() + kSoon;
       *ran < want && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(*ran, want);
  // A second look after the count is reached would catch an action that ran twice.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(*ran, want);
}

}  // namespace
}  // namespace base
