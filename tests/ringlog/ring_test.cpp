/*
 * Tests the in-memory log ring: numbering and overwriting, live subscriptions, the slog handler
 * that fills it, and the JSON form of its records. Records enter through a logger built on the
 * ring's handler and come back either from Since, which returns the kept ones after a given
 * number, or from a subscriber's queue. Sequence numbers are the common thread, as most ring tests
 * compare the numbers they got with an expected unbroken run. One test runs writers, a poller and
 * a subscriber at once to check that order holds under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "ringlog/ringlog.h"
#include "slog/recorder.h"

namespace ringlog {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> seqs(const std::vector<Record>& records) {
  std::vector<std::uint64_t> out;
  for (const Record& r : records) out.push_back(r.Seq);
  return out;
}

// Both ends are included: span(8, 10) gives 8, 9, 10. If from is past to, the list is empty.
std::vector<std::uint64_t> span(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

TEST(Ring, NumbersFromOneAndOverwritesTheOldest) {
  auto ring = Ring::New(2000);
  slog::Logger log(ring->Handler(nullptr));
  EXPECT_EQ(ring->Last(), 0u);
  EXPECT_TRUE(ring->Since(0).empty());

  log.Info("first");
  auto one = ring->Since(0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Seq, 1u);
  EXPECT_EQ(one[0].Msg, "first");

  // Fills the ring to exactly its capacity, so nothing is lost yet; the next record is the first
  // to overwrite one.
  for (int i = 2; i <= 2000; ++i) log.Info("more");
  EXPECT_EQ(seqs(ring->Since(0)), span(1, 2000));

  log.Info("wraps");
  EXPECT_EQ(seqs(ring->Since(0)), span(2, 2001));
  EXPECT_EQ(seqs(ring->Since(1)), span(2, 2001)) << "older than the oldest kept: everything";
  // Since excludes the number it is given: after 1990 come 1991 to 2001, eleven records.
  EXPECT_EQ(seqs(ring->Since(1990)), span(1991, 2001));
  EXPECT_TRUE(ring->Since(2001).empty());
  // A number beyond the last one gives nothing, as if the caller were up to date.
  EXPECT_TRUE(ring->Since(5000).empty());
  EXPECT_EQ(ring->Last(), 2001u);

  // Many laps around a small ring keep the order.
  auto small = Ring::New(3);
  slog::Logger slog3(small->Handler(nullptr));
  // Ten records go through three slots, which leaves 8, 9 and 10.
  for (int i = 0; i < 10; ++i) slog3.Info("x");
  EXPECT_EQ(seqs(small->Since(0)), span(8, 10));
  EXPECT_EQ(seqs(small->Since(8)), span(9, 10));
}

// "before" takes number 1 ahead of the subscriptions, so the 300 records that follow are 2 to 301.
// The reader empties its queue after each one and gets them all. The idle queue fills up at 256,
// with 2 to 257, and misses the other 44 without slowing the logger or the reader.
TEST(Ring, SubscriberThatNeverReadsMissesTheRestAlone) {
  auto ring = Ring::New(2000);
  slog::Logger log(ring->Handler(nullptr));
  log.Info("before");
  auto idle = ring->Subscribe();
  auto reader = ring->Subscribe();

  std::vector<std::uint64_t> read;
  for (int i = 0; i < 300; ++i) {
    log.Info("r");
    while (auto r = reader.Records.TryTake()) read.push_back(r->Seq);
  }
  EXPECT_EQ(read, span(2, 301));

  std::vector<std::uint64_t> idleGot;
  while (auto r = idle.Records.TryTake()) idleGot.push_back(r->Seq);
  EXPECT_EQ(idleGot, span(2, 257)) << "the first 256 after subscribing";
  idle.Cancel();
  reader.Cancel();
}

TEST(Ring, CancelEndsTheQueueOnceAndStopsDelivery) {
  auto ring = Ring::New(10);
  slog::Logger log(ring->Handler(nullptr));
  auto sub = ring->Subscribe();
  log.Info("kept");
  sub.Cancel();
  sub.Cancel();
  log.Info("after cancel");

  // This context has no deadline, so the second Take below returns empty only because the queue
  // has ended, not because time ran out.
  base::Context ctx;
  auto r = sub.Records.Take(ctx);
  ASSERT_TRUE(r.has_value()) << "a record queued before the cancel can still be read";
  EXPECT_EQ(r->Msg, "kept");
  EXPECT_FALSE(sub.Records.Take(ctx).has_value()) << "then the queue has ended";

  // A cancel that outlives its ring does no harm.
  auto orphan = Ring::New(1)->Subscribe();
  orphan.Cancel();
  EXPECT_TRUE(orphan.Records.Closed());
}

// Attributes bound to the logger and those of the record end up in one flat map of texts. A
// group's key becomes a prefix, so name inside config is stored as config.name, while a group with
// an empty key passes its members through unprefixed. On equal keys the record's own value
// replaces the bound one.
TEST(Handler, FlattensAttributes) {
  const auto when = std::chrono::system_clock::time_point(1700000000s + 250ms);
  struct Case {
    const char* name;
    std::vector<slog::Attr> bound;
    std::vector<slog::Attr> record;
    AttrMap want;  // empty: no attribute map at all
  } cases[] = {
      {"none", {}, {}, {}},
      {"record wins over bound",
       {slog::String("tunnel", "bound")},
       {slog::String("tunnel", "office")},
       {{"tunnel", "office"}}},
      {"group becomes dotted keys",
       {},
       {slog::Group("config", slog::String("name", "a"), slog::String("url", "https://s/"))},
       {{"config.name", "a"}, {"config.url", "https://s/"}}},
      {"group without key adds no prefix",
       {},
       {slog::Group("", slog::Int("n", 1), slog::Group("g", slog::Bool("b", true)))},
       {{"n", "1"}, {"g.b", "true"}}},
      {"values in their ordinary text",
       {slog::Int("mtu", 1280)},
       {slog::Duration("d", 90s), slog::Float64("f", 0.5), slog::Uint64("u", 7),
        slog::Time("t", when), slog::Any("err", base::Error("boom")),
        slog::Any("list", std::vector<std::string>{"a", "b"})},
       {{"mtu", "1280"},
        {"d", "1m30s"},
        {"f", "0.5"},
        {"u", "7"},
        {"t", base::FormatRFC3339(when, base::TimeFraction::kNanos)},
        {"err", "boom"},
        {"list", "[a b]"}}},
      {"empty key and value dropped", {}, {slog::String("", "")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = Ring::New(4);
    slog::Logger log(ring->Handler(nullptr));
    if (!c.bound.empty()) log = log.WithAttrs(c.bound);
    log.LogAttrs(slog::Level::kInfo, "m", c.record);
    auto got = ring->Since(0);
    ASSERT_EQ(got.size(), 1u);
    if (c.want.empty()) {
      // No map and an empty map both count as having no attributes, and the JSON must then leave
      // out the key altogether.
      EXPECT_TRUE(!got[0].Attrs || got[0].Attrs->empty());
      nlohmann::ordered_json j = got[0];
      EXPECT_FALSE(j.contains("attrs"));
    } else {
      ASSERT_TRUE(got[0].Attrs);
      EXPECT_EQ(*got[0].Attrs, c.want);
    }
  }
}

// With a next handler, that handler's level decides for the ring too: the recorder takes warnings
// and above, so debug and info are not kept in the ring either.
TEST(Handler, AsksAndFeedsTheNextHandler) {
  auto ring = Ring::New(10);
  auto next = std::make_shared<slog::Recorder>(slog::Level::kWarn);
  slog::Logger log = slog::Logger(ring->Handler(next)).With(slog::String("tunnel", "t"));
  log.Debug("debug");
  log.Info("info");
  log.Warn("warn", slog::Int("n", 1));
  log.Error("error");

  auto kept = ring->Since(0);
  ASSERT_EQ(kept.size(), 2u) << "debug and info are neither kept nor passed on";
  EXPECT_EQ(kept[0].Msg, "warn");
  EXPECT_EQ(kept[0].Level, slog::Level::kWarn);
  EXPECT_EQ(kept[1].Msg, "error");
  auto passed = next->Records();
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0].Find("tunnel")->Str(), "t") << "bound attributes reach the next handler";
  EXPECT_EQ(passed[0].Find("n")->Int64(), 1);

  // Without a next handler the ring keeps info and above.
  auto alone = Ring::New(10);
  slog::Logger quiet(alone->Handler(nullptr));
  quiet.Debug("dropped");
  quiet.Info("kept");
  EXPECT_EQ(alone->Since(0).size(), 1u);
}

TEST(Ring, ConcurrentLoggersAndReaders) {
  auto ring = Ring::New(2000);
  constexpr int kThreads = 4, kEach = 1000;
  auto sub = ring->Subscribe();
  // Set to true up front and only ever cleared, so the reader and the poller can share it without
  // further locking.
  std::atomic<bool> ordered{true};
  std::thread reader([&] {
    std::uint64_t last = 0;
    base::Context ctx;
    while (auto r = sub.Records.Take(ctx)) {
      // Checks for rising numbers, not consecutive ones: a subscriber whose queue is full misses
      // records, and gaps are allowed.
      if (r->Seq <= last) ordered = false;
      last = r->Seq;
    }
  });
  std::thread poller([&] {
    for (int i = 0; i < 200; ++i) {
      // Looks at about the last 100 records. The comparison keeps the unsigned subtraction from
      // wrapping while fewer have been logged.
      auto got = ring->Since(ring->Last() > 100 ? ring->Last() - 100 : 0);
      for (std::size_t k = 1; k < got.size(); ++k) {
        // Unlike the subscriber's queue, one result of Since must have no gaps, even while writers
        // are overwriting old slots.
        if (got[k].Seq != got[k - 1].Seq + 1) ordered = false;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&ring, t] {
      slog::Logger log = slog::Logger(ring->Handler(nullptr)).With(slog::Int("writer", t));
      for (int i = 0; i < kEach; ++i) log.Info("w", slog::Int("i", i));
    });
  }
  for (auto& w : writers) w.join();
  poller.join();
  // The cancel has to come before the join: it ends the queue, and without that the reader would
  // wait in Take forever. It comes after the writers are done so that the reader runs alongside
  // them throughout.
  sub.Cancel();
  reader.join();

  EXPECT_TRUE(ordered);
  // 4 writers of 1000 records make 4000, of which the ring keeps the last 2000: 2001 to 4000.
  EXPECT_EQ(seqs(ring->Since(0)), span(kThreads * kEach - 1999, kThreads * kEach));
}

TEST(RecordJSON, WritesAndReadsBack) {
  Record r;
  r.Seq = 42;
  r.Time = std::chrono::system_clock::time_point(1700000000s + 123456789ns);
  // Level 2 lies between the named levels and is written as an offset from the one below, INFO+2.
  r.Level = static_cast<slog::Level>(2);
  r.Msg = "tunnel up";
  // Given as z before a, yet expected as a before z in the text; "<&>" must come out without
  // escapes.
  r.Attrs = std::make_shared<AttrMap>(AttrMap{{"z", "1"}, {"a", "<&>"}});
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(), R"({"seq":42,"time":")" +
                          base::FormatRFC3339(r.Time, base::TimeFraction::kNanos) +
                          R"(","level":"INFO+2","msg":"tunnel up","attrs":{"a":"<&>","z":"1"}})");

  auto back = RecordFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Seq, r.Seq);
  EXPECT_EQ(back->Time, r.Time);
  EXPECT_EQ(back->Level, r.Level);
  EXPECT_EQ(back->Msg, r.Msg);
  ASSERT_TRUE(back->Attrs);
  EXPECT_EQ(*back->Attrs, *r.Attrs);

  // Fields may be missing and unknown keys are ignored, so a reader gets along with records that
  // have fewer or more fields than its own.
  auto lenient = RecordFromJSON(nlohmann::json::parse(R"({"msg":"m","extra":[1]})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Msg, "m");
  EXPECT_FALSE(lenient->Attrs);
}

// Every text here is valid JSON, so parse succeeds and the refusal has to come from
// RecordFromJSON. Among the times are a day that does not exist and a fraction of ten digits, one
// more than nanoseconds need.
TEST(RecordJSON, RefusesWrongTypesAndBadTexts) {
  const char* bad[] = {
      R"([])",
      R"({"seq":-1})",
      R"({"seq":"1"})",
      R"({"time":"yesterday"})",
      R"({"time":"99999-01-01T00:00:00Z"})",
      R"({"time":"9999-12-31T23:59:59Z"})",
      R"({"time":"2024-02-30T00:00:00Z"})",
      R"({"time":"2024-01-01T00:00:00.1234567890Z"})",
      R"({"level":"LOUD"})",
      R"({"level":"INFO+"})",
      R"({"level":"INFO+99999"})",
      R"({"msg":7})",
      R"({"attrs":[]})",
      R"({"attrs":{"k":1}})",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(RecordFromJSON(nlohmann::json::parse(text))) << text;
  }
}

// Sends each number through LevelString and back, taking in the offsets between the named levels,
// such as INFO+2, as well as values below and above them.
TEST(ParseLevel, ReadsEveryLevelText) {
  for (int l = -12; l <= 14; ++l) {
    const auto level = static_cast<slog::Level>(l);
    auto got = ParseLevel(slog::LevelString(level));
    ASSERT_TRUE(got) << l;
    EXPECT_EQ(*got, level);
  }
}

}  // namespace
}  // namespace ringlog
