#include "base/spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/slot.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr auto kSoon = 5s;

// Waits up to kSoon for `done` to be true.
template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + kSoon;
       !done() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(Spawn, EveryFunctionRunsOnceFromManyThreadsAndAfterIdleThreadsEnd) {
  constexpr int kThreads = 4, kEach = 200;
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 2; ++round) {
    {
      std::vector<std::jthread> spawners;
      for (int t = 0; t < kThreads; ++t) {
        spawners.emplace_back([ran] {
          for (int i = 0; i < kEach; ++i) {
            // Some spawn a second function from the pool's own thread.
            Spawn([ran, i] {
              ++*ran;
              if (i % 10 == 0) Spawn([ran] { ++*ran; });
            });
          }
        });
      }
    }
    const int want = (round + 1) * kThreads * (kEach + kEach / 10);
    EXPECT_TRUE(Eventually([&] { return *ran == want; })) << *ran << " of " << want;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(*ran, want);
    // Idle threads end; the next round starts new ones and joins the ended.
    if (round == 0) std::this_thread::sleep_for(kSpawnIdle + 500ms);
  }
}

TEST(Spawn, FunctionsThatBlockEachGetAThread) {
  // Each function waits for all the others to have started: finishes only if
  // none waits behind another.
  constexpr int kCount = 24;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSoon);
  Signal all;
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kCount; ++i) {
    Spawn([=]() mutable {
      if (++*started == kCount) all.Close();
      if (all.Wait(ctx)) ++*finished;
    });
  }
  EXPECT_TRUE(Eventually([&] { return *finished == kCount; })) << *finished;
  cancel();
}

}  // namespace
}  // namespace base
