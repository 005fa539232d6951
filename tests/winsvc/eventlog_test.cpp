/*
 * Tests how log records become Windows event log entries and how the service's access descriptor
 * is put together. Records go from a slog::Logger through eventHandler into a sink that keeps them
 * in memory, so type, ID and text can be compared. The descriptor test compares whole strings,
 * which makes the order of the entries part of what is checked.
 */
#include "winsvc/eventlog.h"

#include <gtest/gtest.h>

#include "winsvc/access.h"

namespace winsvc {
namespace {

struct recordedSink final : EventSink {
  struct Event {
    EventType type;
    std::uint32_t id;
    std::string text;
  };
  std::vector<Event> events;
  bool fail = false;
  base::Result<void> Report(EventType type, std::uint32_t id, const std::string& text) override {
    // A refused event is not stored, so events holds only what was accepted.
    if (fail) return base::Fail(base::Error("event log is full"));
    events.push_back({type, id, text});
    return base::Ok();
  }
};

TEST(EventHandler, TypesAndTexts) {
  struct Case {
    slog::Level level;
    EventType want;
  };
  // A level between two named ones takes the type of the lower: 3 is still information and 7 still
  // a warning. Levels above kError, such as 12, stay errors.
  const Case types[] = {
      {slog::Level::kDebug, EventType::kInformation}, {slog::Level::kInfo, EventType::kInformation},
      {slog::Level(3), EventType::kInformation},      {slog::Level::kWarn, EventType::kWarning},
      {slog::Level(7), EventType::kWarning},          {slog::Level::kError, EventType::kError},
      {slog::Level(12), EventType::kError},
  };
  for (const Case& c : types) EXPECT_EQ(eventType(c.level), c.want) << int(c.level);

  auto sink = std::make_shared<recordedSink>();
  auto h = std::make_shared<eventHandler>(sink, slog::Level::kInfo);
  EXPECT_FALSE(h->Enabled(slog::Level::kDebug));
  EXPECT_TRUE(h->Enabled(slog::Level::kInfo));
  // Attributes from With come before those of the call in the text. The handler h itself is
  // unchanged, so the later "plain" carries no tunnel.
  slog::Logger log = slog::Logger(h).With(slog::String("tunnel", "office"));
  log.Warn("session ended", slog::Int("n", 3), slog::Any("err", base::Error("eof")));
  log.Debug("not written");
  slog::Logger(h).Info("plain");
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].type, EventType::kWarning);
  EXPECT_EQ(sink->events[0].id, kEventID);
  EXPECT_EQ(sink->events[0].text, "session ended tunnel=office n=3 err=eof");
  EXPECT_EQ(sink->events[1].text, "plain");

  auto debug = std::make_shared<eventHandler>(sink, slog::Level::kDebug);
  EXPECT_TRUE(debug->Enabled(slog::Level::kDebug));

  sink->fail = true;
  slog::Record r;
  r.message = "x";
  // Handle is called directly so that the sink's error can be checked as its result.
  auto res = h->Handle(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "event log is full");
}

TEST(ServiceSDDL, FixedPartThenOperatorsThenSIDs) {
  const std::string fixed =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
      "(A;;CCLCSWLOCRRC;;;SU)(A;;CCLCSWRPWPLORC;;;S-1-5-32-556)";
  EXPECT_EQ(serviceSDDL({}), fixed);
  // Each extra SID gets the same rights as the last fixed entry, in the order given.
  EXPECT_EQ(
      serviceSDDL({"S-1-5-21-1-2-3-1010", "S-1-5-21-9-9-9-1001"}),
      fixed + "(A;;CCLCSWRPWPLORC;;;S-1-5-21-1-2-3-1010)(A;;CCLCSWRPWPLORC;;;S-1-5-21-9-9-9-1001)");
  // Texts that are not SIDs never reach the descriptor.
  EXPECT_EQ(serviceSDDL({"S-1-5-1)(A;;GA;;;WD", "WD", "", "S-1-", "S-1-5-", "S-1--5", "S-1-5-18"}),
            fixed + "(A;;CCLCSWRPWPLORC;;;S-1-5-18)");
}

}  // namespace
}  // namespace winsvc
