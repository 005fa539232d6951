/*
 * Turns durations and clock times into text and reads RFC 3339 text back. Both time formatters
 * share one routine and differ only in the offset they pass, which shifts the instant before it is
 * split into calendar fields. The parser goes the other way: it checks the fixed positions, then
 * the fraction, then the zone, and subtracts the offset last. Fractions are handled as whole
 * nanoseconds throughout, never as floating point.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <cstdio>

namespace base {

namespace {

// "." and the first `digits` decimal digits of `frac`, trailing zeros
// dropped; nothing when they are all zero.
std::string Fraction(std::uint64_t frac, int digits) {
  // Holds at most 20 digits; the callers ask for 3, 6 or 9.
  char buf[20];
  // Filling from the right keeps leading zeros: frac 50 with 3 digits gives "050", which is then
  // trimmed to ".05".
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = digits;
  while (n > 0 && buf[n - 1] == '0') --n;
  if (n == 0) return {};
  return "." + std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  // Negates in unsigned arithmetic, because the magnitude of the lowest signed 64-bit value, 2^63,
  // fits only there.
  if (negative) u = ~u + 1;  // also right for the most negative value
  std::string out = negative ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    if (u < 1'000) return out + std::to_string(u) + "ns";
    if (u < 1'000'000) return out + std::to_string(u / 1'000) + Fraction(u % 1'000, 3) + "\u00b5s";
    return out + std::to_string(u / 1'000'000) + Fraction(u % 1'000'000, 6) + "ms";
  }
  // Taken before u is cut down to whole seconds. 3,723,500,000,000 ns leaves ".5s" here and u =
  // 3723 below, giving "1h2m3.5s".
  const std::string seconds = Fraction(u % 1'000'000'000, 9) + "s";
  u /= 1'000'000'000;
  const std::uint64_t hours = u / 3600, minutes = u / 60 % 60, secs = u % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so 3600 s reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(secs) + seconds;
}

namespace {

std::string FormatWithOffset(std::chrono::system_clock::time_point t, TimeFraction fraction,
                             std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t) + offset;
  // floor rather than truncation keeps times before 1970 on the right day: one second before the
  // epoch is 1969-12-31 with 23:59:59 left over.
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ns - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  const auto sub = static_cast<std::uint64_t>(hms.subseconds().count());
  if (fraction == TimeFraction::kMillis) {
    // Cuts off rather than rounds: 1,999,999 ns prints as ".001", so the seconds never need a
    // carry.
    std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(sub / 1'000'000));
    out += buf;
  } else {
    out += Fraction(sub, 9);
  }
  if (offset.count() == 0) return out + "Z";
  const auto off = offset.count() < 0 ? -offset.count() : offset.count();
  // The sign is printed apart from the magnitude, or it would be lost when the hours are zero:
  // -1800 s gives "-00:30".
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset.count() < 0 ? '-' : '+',
                static_cast<int>(off / 3600), static_cast<int>(off / 60 % 60));
  return out + buf;
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t, TimeFraction fraction) {
  return FormatWithOffset(t, fraction, LocalUTCOffset(t));
}

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t, TimeFraction fraction) {
  return FormatWithOffset(t, fraction, std::chrono::seconds(0));
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Because of this check callers may probe positions past the end of short text.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2), se = Digits(s, 17, 2);
  // The last Digits call succeeds only if the text has at least 19 characters, so the indexes
  // tested after the digit checks are in range.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  // ok() refuses dates such as 30 February. A seconds field of 60 is refused too, so leap seconds
  // do not parse.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos + 1 + n < s.size() && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9') {
      // A tenth digit fails instead of being dropped, and the limit also keeps v far from
      // overflow.
      if (n == 9) return std::nullopt;
      v = v * 10 + (s[pos + 1 + n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" gives v = 25 and n = 2, and seven more factors of ten make
    // 250,000,000.
    for (std::size_t i = n; i < 9; ++i) v *= 10;
    frac = nanoseconds(v);
    pos += 1 + n;
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // The text holds local time, so the offset is taken away below: 12:00+02:00 is 10:00 UTC.
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // In whole seconds first: a year far from now does not fit the clock's
  // nanosecond count, and must fail rather than overflow.
  const sys_seconds whole = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se) - offset;
  // The spare second at each end leaves room for the fraction, which is added after the range
  // check.
  const auto lo = ceil<seconds>(system_clock::time_point::min()) + seconds(1);
  const auto hi = floor<seconds>(system_clock::time_point::max()) - seconds(1);
  if (whole.time_since_epoch() < lo.time_since_epoch() ||
      whole.time_since_epoch() > hi.time_since_epoch()) {
    return std::nullopt;
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(whole.time_since_epoch()) +
                                  duration_cast<system_clock::duration>(frac));
}

}  // namespace base
