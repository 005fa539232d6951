// Text forms of durations and wall-clock times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A duration as hours, minutes and seconds with the largest units first:
// "1h2m3.5s", "1m30s", "250ms", "1.5µs", "7ns", "0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

enum class TimeFraction {
  kMillis,  // always three fraction digits: 2006-01-02T15:04:05.000+01:00
  kNanos,   // up to nine digits, trailing zeros (and a bare dot) dropped
};

// RFC 3339 date and time in the machine's local time zone, with its offset
// ("Z" when the offset is zero).
std::string FormatRFC3339(std::chrono::system_clock::time_point t, TimeFraction fraction);
// The same in UTC.
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t, TimeFraction fraction);

// Reads an RFC 3339 date and time ("2006-01-02T15:04:05.999999999+07:00" or
// with "Z"); the fraction is optional and has one to nine digits.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// The local time zone's offset from UTC at `t`.
std::chrono::seconds LocalUTCOffset(std::chrono::system_clock::time_point t);

}  // namespace base
