#include "base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(SharedMutex, AWriterNeverSharesAFreshLockWithReaders) {
  // Each round uses a new lock, first taken by readers and a writer at once:
  // the writer must find no reader inside, and readers none after the end.
  struct Guarded {
    SharedMutex mu;
    bool ended = false;
    std::atomic<int> inside = 0;
  };
  int overlaps = 0, usedAfterEnd = 0;
  for (int round = 0; round < 300; ++round) {
    auto g = std::make_unique<Guarded>();
    std::atomic<int> late = 0;
    std::vector<std::jthread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          std::shared_lock lock(g->mu);
          if (g->ended) {
            if (g->inside.load() != 0) ++late;
            continue;
          }
          ++g->inside;
          std::this_thread::yield();
          --g->inside;
        }
      });
    }
    {
      std::unique_lock lock(g->mu);
      g->ended = true;
      if (g->inside.load() != 0) ++overlaps;
    }
    readers.clear();
    usedAfterEnd += late;
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(usedAfterEnd, 0);
}

TEST(SharedMutex, TryLockRespectsHolders) {
  SharedMutex mu;
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

}  // namespace
}  // namespace base
