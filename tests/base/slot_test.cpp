#include "base/slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/select.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr auto kSoon = 5s;

// A context that ends after kSoon, so a broken wait fails instead of hanging.
struct Bounded {
  Bounded() : pair(WithTimeout(Context::Background(), kSoon)) {}
  ~Bounded() { pair.second(); }
  const Context& ctx() const { return pair.first; }
  std::pair<Context, CancelFunc> pair;
};

TEST(Slot, OfferedWithoutWaiting) {
  Slot<std::string> slot;
  Slot<std::string> alias = slot;  // copies share the slot
  EXPECT_FALSE(slot.TryTake());
  EXPECT_TRUE(slot.TryPut("first"));
  EXPECT_FALSE(alias.TryPut("second"));  // full: dropped, first kept
  EXPECT_TRUE(alias.Ready());
  EXPECT_EQ(alias.TryTake(), "first");
  EXPECT_FALSE(slot.Ready());

  slot.Replace("old");
  slot.Replace("new");  // the unread entry is dropped
  EXPECT_EQ(alias.TryTake(), "new");
  EXPECT_FALSE(alias.TryTake());
}

TEST(Slot, HoldsMoveOnlyValues) {
  Slot<std::unique_ptr<int>> slot;
  EXPECT_TRUE(slot.TryPut(std::make_unique<int>(7)));
  auto v = slot.TryTake();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(Slot, TakeWaitsForAnEntryOrTheContext) {
  Slot<int> slot;
  Bounded b;
  std::jthread producer([slot]() mutable {
    std::this_thread::sleep_for(10ms);
    slot.TryPut(42);
  });
  EXPECT_EQ(slot.Take(b.ctx()), 42);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceler([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(slot.Take(ctx));

  slot.TryPut(1);  // an entry already there wins over the ended context
  EXPECT_EQ(slot.Take(ctx), 1);
}

TEST(Slot, SlowReaderSeesNewestState) {
  // The producer replaces 1..N without ever waiting; the reader never sees a
  // value go backwards and ends up with the last one.
  constexpr int kLast = 5000;
  Slot<int> slot;
  Bounded b;
  std::jthread producer([slot]() mutable {
    for (int i = 1; i <= kLast; ++i) slot.Replace(i);
  });
  int seen = 0;
  while (seen != kLast) {
    auto v = slot.Take(b.ctx());
    ASSERT_TRUE(v) << "stuck after " << seen;
    ASSERT_GT(*v, seen);
    seen = *v;
  }
}

TEST(Signal, ClosedOnceWakesEveryWaiter) {
  Signal sig;
  Bounded b;
  std::vector<std::jthread> waiters;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, sig] {
      if (sig.Wait(b.ctx())) ++woken;
    });
  }
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(sig.IsClosed());
  EXPECT_TRUE(sig.Close());
  EXPECT_FALSE(sig.Close());
  waiters.clear();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(sig.Wait(Context::Background()));  // stays closed
}

TEST(Signal, WaitEndsWithTheContext) {
  Signal sig;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(sig.Wait(ctx));
  cancel();
}

TEST(Select, ReturnsTheFirstReadySource) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Slot<int> a, b;
  Signal sig;
  b.TryPut(1);
  EXPECT_EQ(Select(ctx, a, b, sig), 2u);
  sig.Close();
  EXPECT_EQ(Select(ctx, a, sig, b), 2u);  // argument order decides among ready ones
  EXPECT_EQ(Select(ctx, a, b, sig), 2u);
  cancel();
  EXPECT_EQ(Select(ctx, a, sig, b), 0u);
  EXPECT_EQ(SelectFor(1ms, a), std::nullopt);
  EXPECT_EQ(SelectFor(1ms, b), 0u);
}

TEST(Select, WakesForWhicheverSourceBecomesReady) {
  struct Case {
    const char* name;
    std::size_t want;
  } cases[] = {{"context", 0}, {"slot", 1}, {"signal", 2}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Slot<int> slot;
    Signal sig;
    std::jthread trigger([&, cancel] {
      std::this_thread::sleep_for(5ms);
      if (c.want == 0) cancel();
      if (c.want == 1) slot.TryPut(1);
      if (c.want == 2) sig.Close();
    });
    EXPECT_EQ(SelectFor(kSoon, ctx, slot, sig), c.want) << c.name;
    trigger.join();
    cancel();
  }
}

TEST(Select, ManyProducersOneConsumer) {
  // Several producers signal through their own slots; the consumer selects
  // until it has taken every kick. Nothing is lost because every producer
  // waits for its slot to empty before putting again.
  constexpr int kProducers = 3, kEach = 300;
  std::vector<Slot<int>> slots(kProducers);
  Bounded b;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([slot = slots[p], &b]() mutable {
      for (int i = 0; i < kEach && !b.ctx().Done();) {
        if (slot.TryPut(i))
          ++i;
        else
          std::this_thread::yield();
      }
    });
  }
  int taken = 0;
  while (taken < kProducers * kEach) {
    auto i = Select(b.ctx(), slots[0], slots[1], slots[2]);
    ASSERT_NE(i, 0u) << "timed out after " << taken;
    if (slots[i - 1].TryTake()) ++taken;
  }
  EXPECT_EQ(taken, kProducers * kEach);
}

}  // namespace
}  // namespace base
