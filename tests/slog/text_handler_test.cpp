/*
 * Checks the key=value lines of TextHandler: quoting, group prefixes, time stamps, the minimum
 * level and whole lines under concurrent writes. All but the level and concurrency tests call
 * Format and compare the returned string, so the stderr they pass is just a constructor argument.
 * Exact comparisons switch the time off to keep the text fixed; where it stays on, a regular
 * expression matches it. The concurrency test alone logs through Loggers into a real file and
 * reads that back.
 */
#include "slog/text_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace slog {
namespace {

using namespace std::chrono_literals;

// Leaves the record's time at its zero value, so a test that prints the time has to set it first.
Record Rec(std::string msg, std::vector<Attr> attrs = {}, Level level = Level::kInfo) {
  return Record{{}, level, std::move(msg), std::move(attrs)};
}

// Empty text, blanks, =, quotes, control characters, the no-break space and bytes that are not
// UTF-8 force quotes. A backslash alone does not, so C:\dir stays bare, and neither does a
// printable letter such as the accented e. The URL is quoted only for the = in its query.
TEST(TextHandler, QuotesWhatWouldNotReadBack) {
  TextHandler h(stderr, {.level = Level::kDebug, .time = false});
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {R"(C:\dir)", R"(C:\dir)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      {"bad\xff", R"("bad\xff")"},
      {"https://h/p?q=1", R"("https://h/p?q=1")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.Format(Rec("m", {String("k", c.value)})), "level=INFO msg=m k=" + c.want + "\n");
  }
  // Keys follow the same quoting rule as values.
  EXPECT_EQ(h.Format(Rec("m", {String("odd key", "v")})), "level=INFO msg=m \"odd key\"=v\n");
}

// Group names become dotted prefixes, so c inside b inside a prints as a.b.c=1. A group with an
// empty name adds no prefix, which makes d come out as a.d, while an empty group and an attribute
// with neither key nor value print nothing.
TEST(TextHandler, LineLayout) {
  TextHandler h(stderr, {.level = Level::kDebug, .time = false});
  struct Config {
    Value LogValue() const {
      return Value::OfGroup({String("name", "office"), String("url", "https://x/")});
    }
  };
  struct Case {
    Record r;
    std::string want;
  } cases[] = {
      {Rec("tunnel up", {String("tunnel", "office"), Int("mtu", 1280), Bool("ok", true)}),
       "level=INFO msg=\"tunnel up\" tunnel=office mtu=1280 ok=true\n"},
      {Rec("slow", {Duration("after", 1500ms), Float64("ratio", 0.25)}, Level::kWarn),
       "level=WARN msg=slow after=1.5s ratio=0.25\n"},
      {Rec("failed", {Any("err", base::Error("dial tcp: refused"))}, Level::kError),
       "level=ERROR msg=failed err=\"dial tcp: refused\"\n"},
      {Rec("cfg", {Any("config", Config{})}, Level::kDebug),
       "level=DEBUG msg=cfg config.name=office config.url=https://x/\n"},
      {Rec("nested", {Group("a", Group("b", Int("c", 1)), Group("empty"), Group("", Int("d", 2)))}),
       "level=INFO msg=nested a.b.c=1 a.d=2\n"},
      {Rec("skip", {Attr("", Value()), String("k", "v")}), "level=INFO msg=skip k=v\n"},
      {Rec("odd level", {}, static_cast<Level>(-6)), "level=DEBUG-2 msg=\"odd level\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Format(c.r), c.want);
}

TEST(TextHandler, BoundAttributesAndGroups) {
  auto h = std::make_shared<TextHandler>(stderr, TextOptions{.time = false});
  // tunnel is bound before the group opens and keeps its bare key; try and the record's own
  // transport come after it and get the dial prefix.
  auto derived =
      h->WithAttrs({String("tunnel", "office")})->WithGroup("dial")->WithAttrs({Int("try", 2)});
  // WithAttrs and WithGroup hand back the handler interface, and Format is called on the concrete
  // type.
  auto* text = dynamic_cast<TextHandler*>(derived.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Format(Rec("retry", {String("transport", "h3")})),
            "level=INFO msg=retry tunnel=office dial.try=2 dial.transport=h3\n");
  // The original is unchanged.
  EXPECT_EQ(h->Format(Rec("retry")), "level=INFO msg=retry\n");
}

TEST(TextHandler, TimesInRFC3339WithMilliseconds) {
  TextHandler h;
  // Accepts Z or a numeric offset, so the test passes in whatever time zone it runs.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))";
  Record r = Rec("m", {Time("at", std::chrono::system_clock::now())});
  r.time = std::chrono::system_clock::now();
  const std::string line = h.Format(r);
  EXPECT_TRUE(
      std::regex_match(line, std::regex("time=" + stamp + " level=INFO msg=m at=" + stamp + "\n")))
      << line;
}

TEST(TextHandler, MinimumLevel) {
  TextHandler h(stderr, {.level = Level::kWarn});
  EXPECT_FALSE(h.Enabled(Level::kInfo));
  EXPECT_TRUE(h.Enabled(Level::kWarn));
  EXPECT_TRUE(h.Enabled(Level::kError));
  // Without options the minimum is INFO.
  EXPECT_TRUE(TextHandler().Enabled(Level::kInfo));
  EXPECT_FALSE(TextHandler().Enabled(Level::kDebug));
}

TEST(TextHandler, ConcurrentWritersKeepLinesWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 4, kEach = 200;
  {
    // The inner block ends before the file is read: destroying the jthreads joins them, so every
    // line has been logged by the time of the rewind.
    Logger root(std::make_shared<TextHandler>(f));
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([root, t] {
        // Each thread logs through its own derived logger, so the lines stay whole only if derived
        // handlers coordinate their writes to the one file.
        Logger log = root.With(Int("writer", t));
        for (int i = 0; i < kEach; ++i)
          log.Info("a message long enough to interleave", Int("i", i));
      });
    }
  }
  std::rewind(f);
  const std::regex line(
      R"(time=\S+ level=INFO msg="a message long enough to interleave" writer=\d i=\d+\n)");
  char buf[256];
  int lines = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(std::string(buf), line)) << buf;
  }
  // The pattern catches torn or mixed lines; the count, 4 * 200 = 800, catches lost ones.
  EXPECT_EQ(lines, kThreads * kEach);
  std::fclose(f);
}

}  // namespace
}  // namespace slog
