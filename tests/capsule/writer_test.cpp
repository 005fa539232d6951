/*
 * Runs Writer against a FakeStream that can hold, fail and count writes, and once against a
 * net::Pipe read back capsule by capsule. WriteDatagram queues and a background task does the
 * writing, so a test that needs a backlog calls Hold(), queues one packet, waits with
 * WaitEntered(1) until its write is in progress, and then queues the rest. Close ends the
 * background task, which makes the recorded results final.
 */
#include "capsule/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/fake_stream.h"
#include "net/bufreader.h"
#include "net/pipe.h"

namespace capsule {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Joins the capsule encoding of each packet in order, so both the expected bytes and the sizes
// include the framing.
Bytes Framed(std::initializer_list<Bytes> packets) {
  Bytes out;
  for (const auto& p : packets) AppendDatagram(out, p);
  return out;
}

TEST(Writer, BatchesWhatIsQueuedDuringAWrite) {
  FakeStream s;
  std::atomic<int> flushes = 0;
  Writer w(s, [&] { ++flushes; });
  s.Hold();
  ASSERT_TRUE(w.WriteDatagram(Bytes{1}));
  s.WaitEntered(1);  // the first packet's write is in progress
  for (std::uint8_t i = 2; i <= 4; ++i) ASSERT_TRUE(w.WriteDatagram(Bytes{i, i}));
  s.Release();
  // All bytes must have arrived before Close, because Close abandons a write still in progress.
  s.WaitBytes(Framed({{1}, {2, 2}, {3, 3}, {4, 4}}).size());
  (void)w.Close();  // waits for the background task, and so for the last flush
  EXPECT_EQ(s.Writes(), (std::vector<Bytes>{Framed({{1}}), Framed({{2, 2}, {3, 3}, {4, 4}})}));
  EXPECT_EQ(flushes, 2);
}

TEST(Writer, WaitsWhilePendingIsOverTheBound) {
  FakeStream s;
  Writer w(s);
  s.Hold();
  Bytes packet(1200, 0x42);
  ASSERT_TRUE(w.WriteDatagram(packet));
  s.WaitEntered(1);
  // 300 KiB queued behind the held write: one capsule may pass the bound.
  Bytes big(60000, 0x43);
  // The fifth packet is accepted with about 240000 bytes pending; the next one finds 300000 and
  // has to wait.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.WriteDatagram(big));
  std::atomic<bool> queued = false;
  std::jthread extra([&] {
    EXPECT_TRUE(w.WriteDatagram(packet));
    queued = true;
  });
  // A thread that starts late cannot fail the check below, it only makes it weaker.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued);  // blocked while 300 KiB are pending
  s.Release();
  extra.join();
  EXPECT_TRUE(queued);
  std::size_t want = 2 * Framed({packet}).size() + 5 * Framed({big}).size();
  s.WaitBytes(want);
}

TEST(Writer, FirstWriteErrorIsSticky) {
  FakeStream s;
  Writer w(s);
  const base::Error broken("broken");
  s.FailWith(broken);
  ASSERT_TRUE(w.WriteDatagram(Bytes{1}));
  // The failure shows up on a later queuing attempt; every one after it too.
  base::Result<void> r;
  // The write fails in the background, so some calls may still succeed; 1000 tries of 1 ms bound
  // the wait.
  for (int i = 0; i < 1000 && r; ++i) {
    r = w.WriteDatagram(Bytes{2});
    if (r) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(broken));
  // A different stream error must not replace the one the writer already keeps.
  s.FailWith(base::Error("second"));
  EXPECT_TRUE(w.WriteDatagram(Bytes{3}).error().SameAs(broken));
}

TEST(Writer, CloseClosesTheStreamOnceAndRefusesLaterPackets) {
  FakeStream s;
  Writer w(s);
  auto first = w.Close();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().SameAs(s.closeError_));
  EXPECT_TRUE(w.Close().error().SameAs(s.closeError_));
  EXPECT_EQ(s.Closes(), 1);
  EXPECT_TRUE(w.WriteDatagram(Bytes{1}).error().SameAs(net::kClosed));
}

TEST(Writer, CloseUnblocksAWriteAndAWaitingQueuer) {
  FakeStream s;
  Writer w(s);
  s.Hold();
  Bytes big(200000, 1);
  ASSERT_TRUE(w.WriteDatagram(big));
  s.WaitEntered(1);
  ASSERT_TRUE(w.WriteDatagram(big));
  // One packet is being written and two, 400000 bytes, are pending.
  ASSERT_TRUE(w.WriteDatagram(big));  // over the bound now
  std::jthread waiting([&] { EXPECT_TRUE(w.WriteDatagram(big).error().SameAs(net::kClosed)); });
  std::this_thread::sleep_for(20ms);
  (void)w.Close();  // returns once the background task has ended
  EXPECT_TRUE(s.Writes().empty());
}

TEST(Writer, CapsulesFromManyTasksNeverInterleave) {
  auto [a, b] = net::Pipe(4096);
  Writer w(*a);
  constexpr int kTasks = 4, kEach = 200;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Sizes vary with i, for example i = 41 gives 1 + 1517 % 1500 = 18 bytes, each holding
          // the task's number.
          Bytes p(1 + (i * 37) % 1500, static_cast<std::uint8_t>(t));
          EXPECT_TRUE(w.WriteDatagram(p));
        }
      });
    }
    net::BufReader r(*b);
    Bytes buf;
    int counts[kTasks] = {};
    for (int n = 0; n < kTasks * kEach; ++n) {
      auto c = Read(r, buf);
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_EQ(c->type, kDatagram);
      ASSERT_GE(c->value.size(), 2u);
      std::uint8_t t = c->value[1];
      ASSERT_LT(t, kTasks);
      // The value has one byte before the payload, hence 2 instead of 1. Using counts[t] as i also
      // checks that each task's packets stay in order.
      EXPECT_EQ(c->value.size(), 2 + (counts[t] * 37) % 1500);
      for (auto byte : c->value.subspan(1)) ASSERT_EQ(byte, t);
      ++counts[t];
    }
  }
  EXPECT_TRUE(w.Close());
}

}  // namespace
}  // namespace capsule
