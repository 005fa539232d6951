/*
 * Checks how log values are classified and printed, how a record's attributes are looked up, and
 * what reaches a handler from a Logger. The Logger tests that inspect output log into a Recorder
 * held by shared pointer, then read the kept records back through that same pointer. A small
 * handler defined here has no WithGroup of its own, which exercises the grouping that the Handler
 * interface supplies.
 */
#include "slog/slog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slog/recorder.h"

namespace slog {
namespace {

using namespace std::chrono_literals;

// The name is that of the nearest named level at or below, plus the distance: 7 is 4 + 3, so
// WARN+3. Below DEBUG the distance turns negative, so -8 gives DEBUG-4.
TEST(Level, Names) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-8, "DEBUG-4"}, {-4, "DEBUG"}, {-2, "DEBUG+2"}, {0, "INFO"},    {2, "INFO+2"},
               {4, "WARN"},     {7, "WARN+3"}, {8, "ERROR"},    {12, "ERROR+4"}};
  for (const auto& c : cases) EXPECT_EQ(LevelString(static_cast<Level>(c.level)), c.want);
}

// AnyValue takes the group that LogValue returns, so the text shows the chosen fields in brackets.
struct Config {
  std::string name = "office";
  Value LogValue() const {
    return Value::OfGroup({String("name", name), Bool("password_set", true)});
  }
};
// With String() and no LogValue, the value holds the returned text and its kind is kString.
struct Named {
  std::string String() const { return "named"; }
};

// Floats print with just enough digits to read back as the same double, hence 0.30000000000000004
// for 0.1 + 0.2. The cases pin both switches to an exponent: 100000 stays plain while 1e6 becomes
// 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05.
TEST(Value, OrdinaryText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    ValueKind kind;
    const char* want;
  } cases[] = {
      {AnyValue("text"), ValueKind::kString, "text"},
      {AnyValue(-42), ValueKind::kInt64, "-42"},
      {AnyValue(std::numeric_limits<std::uint64_t>::max()), ValueKind::kUint64,
       "18446744073709551615"},
      {AnyValue(true), ValueKind::kBool, "true"},
      {AnyValue(1.5), ValueKind::kFloat64, "1.5"},
      {AnyValue(0.1 + 0.2), ValueKind::kFloat64, "0.30000000000000004"},
      {AnyValue(100000.0), ValueKind::kFloat64, "100000"},
      {AnyValue(1e6), ValueKind::kFloat64, "1e+06"},
      {AnyValue(123456.7), ValueKind::kFloat64, "123456.7"},
      {AnyValue(1234567.0), ValueKind::kFloat64, "1.234567e+06"},
      {AnyValue(0.0001), ValueKind::kFloat64, "0.0001"},
      {AnyValue(0.00001), ValueKind::kFloat64, "1e-05"},
      {AnyValue(-2.5e-300), ValueKind::kFloat64, "-2.5e-300"},
      {AnyValue(0.0), ValueKind::kFloat64, "0"},
      {AnyValue(-inf), ValueKind::kFloat64, "-Inf"},
      {AnyValue(90s), ValueKind::kDuration, "1m30s"},
      {AnyValue(250ms), ValueKind::kDuration, "250ms"},
      {AnyValue(base::Error("dial failed")), ValueKind::kString, "dial failed"},
      {AnyValue(Named{}), ValueKind::kString, "named"},
      {AnyValue(std::vector<int>{1, 2}), ValueKind::kString, "[1 2]"},
      {AnyValue(std::vector<Named>{}), ValueKind::kString, "[]"},
      {AnyValue(Config{}), ValueKind::kGroup, "[name=office password_set=true]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Kind(), c.kind) << c.want;
    EXPECT_EQ(c.v.String(), c.want);
  }
  // The current time has no fixed text to compare with, so it is checked by its kind and by coming
  // back at the clock's full precision.
  const auto t = std::chrono::system_clock::now();
  EXPECT_EQ(AnyValue(t).Kind(), ValueKind::kTime);
  EXPECT_EQ(AnyValue(t).TimeValue(), t);
}

TEST(Value, EqualityLooksIntoGroups) {
  EXPECT_EQ(Group("g", Int("a", 1)).value, Group("g", Int("a", 1)).value);
  EXPECT_NE(Group("g", Int("a", 1)).value, Group("g", Int("a", 2)).value);
  EXPECT_NE(AnyValue(1), AnyValue(1u));  // kinds differ
  EXPECT_TRUE(Value().IsEmpty());
}

// A dot descends into a group, so server.port is 443, yet a key that itself holds a dot, a.b, is
// found whole. Of the two tunnel attributes the later one wins, and serv shows that a mere prefix
// of a key does not match.
TEST(Record, FindLooksIntoGroupsAndTakesTheLast) {
  Record r;
  r.attrs = {String("tunnel", "a"), Group("server", String("url", "https://x"), Int("port", 443)),
             String("tunnel", "b"), String("a.b", "dotted")};
  EXPECT_EQ(r.Find("tunnel")->Str(), "b");
  EXPECT_EQ(r.Find("server.port")->Int64(), 443);
  EXPECT_EQ(r.Find("a.b")->Str(), "dotted");
  EXPECT_FALSE(r.Find("server.missing"));
  EXPECT_FALSE(r.Find("serv"));
}

TEST(Logger, LevelsAndBoundAttributes) {
  // The minimum is INFO, so the Debug call leaves no record and records[0] comes from the Info
  // call.
  auto rec = std::make_shared<Recorder>(Level::kInfo);
  Logger log = Logger(rec).With(String("tunnel", "office"));
  log.Debug("hidden");
  log.Info("up", Int("mtu", 1280));
  log.Warn("slow");
  log.Error("down", Any("err", base::Error("eof")));
  log.Log(static_cast<Level>(2), "between");

  auto records = rec->Records();
  // Ends the test on a wrong count, since the indexing below could otherwise run past the end.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "up");
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[0].attrs, (std::vector<Attr>{String("tunnel", "office"), Int("mtu", 1280)}));
  EXPECT_NE(records[0].time, std::chrono::system_clock::time_point());
  EXPECT_EQ(records[1].level, Level::kWarn);
  EXPECT_EQ(records[2].Find("err")->Str(), "eof");
  EXPECT_EQ(records[3].level, static_cast<Level>(2));
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_TRUE(log.Enabled(Level::kError));
}

// Attributes go into the groups open when they are added: a precedes any group and stays on top, b
// lands in g, and c, from the call itself, lands in h inside g.
TEST(Logger, GroupsNestLaterAttributes) {
  auto rec = std::make_shared<Recorder>();
  Logger(rec)
      .With(Int("a", 1))
      .WithGroup("g")
      .With(Int("b", 2))
      .WithGroup("h")
      .Info("m", Int("c", 3));
  Logger(rec).WithGroup("empty").Info("none");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].attrs,
            (std::vector<Attr>{Int("a", 1), Group("g", Int("b", 2), Group("h", Int("c", 3)))}));
  EXPECT_TRUE(records[1].attrs.empty());  // an empty group leaves nothing
}

// A handler without its own WithGroup: the interface's default nests.
class FlatHandler final : public Handler {
 public:
  // Shared by a handler and those WithAttrs derives from it, so their records end up in one list.
  struct Sink {
    std::mutex mu;
    std::vector<Record> records;
  };
  explicit FlatHandler(std::shared_ptr<Sink> sink, std::vector<Attr> bound = {})
      : sink_(std::move(sink)), bound_(std::move(bound)) {}
  bool Enabled(Level) const override { return true; }
  base::Result<void> Handle(const Record& r) const override {
    // The record arrives const, so the bound attributes go into a copy, ahead of the call's own.
    Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), bound_.begin(), bound_.end());
    std::lock_guard lock(sink_->mu);
    sink_->records.push_back(copy);
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // Extends a copy of the bound list, so the handler this is called on keeps its own attributes.
    auto all = bound_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<FlatHandler>(sink_, all);
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<Attr> bound_;
};

TEST(Handler, DefaultWithGroupNestsAttributes) {
  auto sink = std::make_shared<FlatHandler::Sink>();
  Logger log = Logger(std::make_shared<FlatHandler>(sink)).WithGroup("g").With(Int("b", 2));
  log.Info("m", Int("c", 3));
  // h receives no attributes and must vanish, leaving only g with b.
  log.WithGroup("h").Info("n");
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].Find("g.b")->Int64(), 2);
  EXPECT_EQ(sink->records[0].Find("g.c")->Int64(), 3);
  EXPECT_EQ(sink->records[1].attrs, (std::vector<Attr>{Group("g", Int("b", 2))}));
}

TEST(Logger, DiscardAcceptsNothing) {
  // Binding attributes or opening a group must not turn a discarding logger back on, and a default
  // Logger must accept calls although it was given no handler.
  for (Logger log : {Logger(), Discard(), Discard().With(Int("a", 1)).WithGroup("g")}) {
    EXPECT_FALSE(log.Enabled(Level::kError));
    log.Error("dropped", Int("a", 1));
  }
}

TEST(Recorder, WaitForARecordFromAnotherThread) {
  auto rec = std::make_shared<Recorder>();
  Logger log(rec);
  std::jthread worker([log] {
    std::this_thread::sleep_for(10ms);
    log.Info("connected", String("tunnel", "office"));
  });
  // The 5 s is a ceiling that keeps a lost record from hanging the test; the worker logs after
  // about 10 ms.
  auto r = rec->WaitFor("connected", 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Find("tunnel")->Str(), "office");
  EXPECT_FALSE(rec->WaitFor("never", 1ms));
  EXPECT_EQ(rec->Find("connected").size(), 1u);
  rec->Clear();
  EXPECT_TRUE(rec->Records().empty());
}

}  // namespace
}  // namespace slog
