#include "base/timefmt.h"

#include <cstdint>
#include <cstdio>

namespace base {

namespace {

// "." and the first `digits` decimal digits of `frac`, trailing zeros
// dropped; nothing when they are all zero.
std::string Fraction(std::uint64_t frac, int digits) {
  char buf[20];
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
  if (negative) u = ~u + 1;  // also right for the most negative value
  std::string out = negative ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    if (u < 1'000) return out + std::to_string(u) + "ns";
    if (u < 1'000'000) return out + std::to_string(u / 1'000) + Fraction(u % 1'000, 3) + "\u00b5s";
    return out + std::to_string(u / 1'000'000) + Fraction(u % 1'000'000, 6) + "ms";
  }
  const std::string seconds = Fraction(u % 1'000'000'000, 9) + "s";
  u /= 1'000'000'000;
  const std::uint64_t hours = u / 3600, minutes = u / 60 % 60, secs = u % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(secs) + seconds;
}

namespace {

std::string FormatWithOffset(std::chrono::system_clock::time_point t, TimeFraction fraction,
                             std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t) + offset;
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
    std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(sub / 1'000'000));
    out += buf;
  } else {
    out += Fraction(sub, 9);
  }
  if (offset.count() == 0) return out + "Z";
  const auto off = offset.count() < 0 ? -offset.count() : offset.count();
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

}  // namespace base
