/*
 * Pins the text made from durations and time points, and the parsing of that text back. Tables
 * cover exact strings in UTC; the local-time test takes its expectation from LocalUTCOffset, so it
 * follows the zone of the machine. The parser is tried on fixed text and then on the formatter's
 * own output.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Below one second a single unit is chosen, so 2200us gives 2.2ms. From a second up, lower units
// stay even when zero: 1h gives 1h0m0s. The smallest int64 has no positive counterpart, so its
// magnitude, ending in 808 and not 807, can't come from a plain negation.
TEST(FormatDuration, LargestUnitsFirst) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1s, "-1s"},
      {-1500us, "-1.5ms"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatRFC3339, FractionsAndDates) {
  const auto base = sys_days(2024y / February / 29) + 13h + 4min + 5s;
  struct Case {
    system_clock::time_point t;
    TimeFraction f;
    const char* want;
  } cases[] = {
      {base + 123456789ns, TimeFraction::kNanos, "2024-02-29T13:04:05.123456789Z"},
      {base + 123456789ns, TimeFraction::kMillis, "2024-02-29T13:04:05.123Z"},
      {base + 120ms, TimeFraction::kNanos, "2024-02-29T13:04:05.12Z"},
      {base, TimeFraction::kNanos, "2024-02-29T13:04:05Z"},
      {base, TimeFraction::kMillis, "2024-02-29T13:04:05.000Z"},
      {sys_days(1970y / 1 / 1) - 500ms, TimeFraction::kNanos, "1969-12-31T23:59:59.5Z"},
  };
  // kNanos drops trailing zeros, and the point with them; kMillis keeps three digits. Half a
  // second before 1970 must round down to second 59 and show .5, not a negative fraction.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339UTC(c.t, c.f), c.want);
}

TEST(FormatRFC3339, LocalTimeCarriesTheOffset) {
  const auto t = sys_days(2024y / July / 1) + 12h;
  const std::string text = FormatRFC3339(t, TimeFraction::kMillis);
  std::smatch m;
  // The fixed date and zero minutes need a zone with a whole-hour offset that leaves noon UTC on
  // the same day.
  ASSERT_TRUE(std::regex_match(
      text, m, std::regex(R"(2024-07-01T(\d\d):00:00\.000(Z|([+-])(\d\d):(\d\d)))")))
      << text;
  const auto offset = LocalUTCOffset(t);
  int hour = std::stoi(m[1]);
  // With Z the sign and offset groups are unmatched, and std::stoi would throw on their empty
  // text.
  if (offset == 0s) {
    EXPECT_EQ(m[2], "Z");
  } else {
    int sign = m[3] == "-" ? -1 : 1;
    EXPECT_EQ(seconds(sign * (std::stoi(m[4]) * 3600 + std::stoi(m[5]) * 60)), offset);
  }
  // At -05:00 the groups give -18000 seconds and the hour must be 12 - 5 = 7.
  EXPECT_EQ(hours(hour), duration_cast<hours>(12h + offset) % 24h);
}

TEST(ParseRFC3339, ReadsWhatFormatWrites) {
  const auto base = sys_days(2024y / February / 29) + 13h + 4min + 5s;
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2024-02-29T13:04:05Z", base},
      {"2024-02-29T13:04:05.123456789Z", base + 123456789ns},
      {"2024-02-29T14:34:05.5+01:30", base + 500ms},
      {"2024-02-29T08:04:05-05:00", base},
      {"2024-02-29 13:04:05Z", std::nullopt},
      {"2024-02-29T13:04:05", std::nullopt},
      {"2024-02-29T13:04:05.Z", std::nullopt},
      {"2023-02-29T13:04:05Z", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T13:04:05+0100", std::nullopt},
      {"2024-02-29T13:04:05Zjunk", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  // Offsets are subtracted: 14:34:05.5+01:30 is 13:04:05.5 UTC. Year 1 is well-formed but lies
  // outside what a 64-bit nanosecond count can hold, roughly 1677 to 2262.
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
  const auto now = time_point_cast<system_clock::duration>(system_clock::now());
  // kNanos is needed here, as kMillis would lose digits and the times would differ.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(now, TimeFraction::kNanos)), now);
}

}  // namespace
}  // namespace base
