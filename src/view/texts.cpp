/*
 * Turns the service's values into text for display and holds the string helpers the other view
 * code shares. Text that comes from outside the app passes through shown, and firstLine adds a
 * length limit by way of cut. The helpers for cutting and capitalising step over whole UTF-8
 * sequences, so that they do not split a character. FindStatus and ConflictFrom read records
 * instead: one finds a tunnel's status, the other unpacks a conflict from JSON.
 */
#include "view/texts.h"

#include <chrono>
#include <cstdio>

#include "base/fmt.h"
#include "base/timefmt.h"
#include "i18n/i18n.h"

namespace view {

using i18n::T;

std::string StateName(engine::State s) {
  switch (s) {
    case engine::State::kDisconnected:
      return T("disconnected");
    case engine::State::kConnecting:
      return T("connecting");
    case engine::State::kConnected:
      return T("connected");
    case engine::State::kReconnecting:
      return T("reconnecting");
    case engine::State::kRefused:
      return T("refused");
    case engine::State::kStopped:
      return T("stopped");
  }
  // Reached only by a number outside the listed states: 42 reads "state(42)". As the switch has no
  // default, a compiler can warn when a new state is not handled.
  return base::Sprintf("state(%d)", static_cast<int>(s));
}

std::string stateLine(const engine::Status& s) {
  switch (s.State) {
    case engine::State::kConnecting:
      return T("connecting…");
    case engine::State::kConnected:
      return T("connected ({transport})", {{"transport", TransportName(s.Transport)}});
    case engine::State::kReconnecting:
      return T("reconnecting…");
    case engine::State::kRefused:
      return T("refused by the server");
    case engine::State::kStopped:
      // A stop without an error leaves the switch and reads "Disconnected", where StateName would
      // say "stopped".
      if (!s.LastError.empty()) return T("stopped on an error");
      break;
    default:
      break;
  }
  return T("Disconnected");
}

std::string TransportName(std::string_view t) {
  if (t == "h1") return "HTTP/1.1";
  if (t == "h2") return "HTTP/2";
  if (t == "h3") return "HTTP/3";
  return shown(t);
}

namespace {

// The length of the UTF-8 sequence that starts with byte b (1 for a byte
// that starts none, so that every byte is passed over).
std::size_t seqLen(unsigned char b) {
  // Bytes from 0xF8 up fail this test and get 1 from the next line. Continuation bytes, 0x80 to
  // 0xBF, reach the end and count as 1 too.
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// Writes at most three bytes, so c must not exceed 0xFFFF. The letter é, 0xE9, becomes 0xC3 0xA9.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The upper-case form of a letter of the alphabets the app's texts and
// tunnel names may start with (Latin, Greek, Cyrillic); others unchanged.
char32_t upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  // 0xF7 is the division sign, which has no case. The capital of ÿ, 0xFF, lies outside this block
  // and is handled on its own below.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x138 && c != 0x149) {
    // Latin Extended-A alternates upper and lower case, with a shift in parity
    // between U+0139 and U+0148 and again from U+0179.
    bool oddLower = (c < 0x139) || (c > 0x148 && c < 0x179);
    // ā, U+0101, is odd and gives U+0100. ł, U+0142, lies in the shifted stretch, where the even
    // code is the small letter, and gives U+0141.
    if (oddLower ? (c & 1) : !(c & 1)) return c - 1;
    return c;
  }
  // 0x3C2 is the final sigma; 32 below it there is no letter.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // These letters lie 80 above their capitals: ё, U+0451, gives U+0401.
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

}  // namespace

// Decodes a first character of one or two bytes, which covers the alphabets upper knows. A longer,
// broken or truncated first sequence comes back untouched.
std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = seqLen(b);
  char32_t c = 0;
  if (n == 1 && b < 0x80) {
    c = b;
  } else if (n == 2 && s.size() >= 2) {
    c = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F);
  } else {
    return std::string(s);  // nothing of ours to capitalise starts here
  }
  std::string out;
  appendUTF8(out, upper(c));
  out.append(s.substr(n));
  return out;
}

// Counts code points, not bytes. keep marks where character number max starts, so a text that is
// too long keeps max - 1 characters and the ellipsis makes it max: "abcdefg" cut to 5 gives
// "abcd…". A text of exactly max characters is returned whole. max must be at least 1, since even
// 0 yields the ellipsis.
std::string cut(std::string_view s, std::size_t max) {
  std::size_t count = 0, i = 0, keep = 0;
  while (i < s.size()) {
    if (count == max - 1) keep = i;
    i += seqLen(static_cast<unsigned char>(s[i]));
    ++count;
    if (count > max) return std::string(s.substr(0, keep)) + "…";
  }
  return std::string(s);
}

std::string shown(std::string_view s) {
  return base::EscapeUnprintable(s);
}

std::string firstLine(std::string_view s) {
  // Without a line break find gives npos and substr takes the whole text. The limit applies after
  // escaping, which can lengthen the text.
  return cut(shown(s.substr(0, s.find('\n'))), 200);
}

std::string FormatBytes(std::uint64_t n) {
  if (n < 1024) return base::Sprintf("%d B", n);
  static constexpr char kUnits[] = "KMGTPE";
  double div = 1024;
  int unit = 0;
  // div is the size of the unit chosen so far: 1536 stays at the first and gives "1.5 KiB",
  // 1048576 moves on once and gives "1.0 MiB". The bound of 5 is the index of the last letter in
  // kUnits.
  while (n / div >= 1024 && unit < 5) {
    div *= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / div, kUnits[unit]);
  return buf;
}

// Causes with a zero count are left out, and with none left the total stands alone. Three packets,
// two of them NotOurs and one Malformed, read "3 packets (2 with a source not the tunnel's, 1
// malformed)". The causes are not checked against the total.
std::string DropsText(std::uint64_t total, const engine::Drops& d) {
  std::string out = i18n::N(static_cast<std::int64_t>(total), "{n} packet", "{n} packets");
  std::vector<std::string> causes;
  auto add = [&](std::uint64_t n, std::string text) {
    if (n != 0) causes.push_back(std::move(text));
  };
  auto count = [](std::uint64_t n) { return std::to_string(n); };
  add(d.NotOurs, T("{n} with a source not the tunnel's", {{"n", count(d.NotOurs)}}));
  add(d.Disconnected, T("{n} while disconnected", {{"n", count(d.Disconnected)}}));
  add(d.SessionEnding, T("{n} as the session ended", {{"n", count(d.SessionEnding)}}));
  add(d.Malformed, T("{n} malformed", {{"n", count(d.Malformed)}}));
  add(d.DeviceWrite, T("{n} the device could not take", {{"n", count(d.DeviceWrite)}}));
  if (causes.empty()) return out;
  out += " (";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i != 0) out += ", ";
    out += causes[i];
  }
  return out + ")";
}

// Does not fail on an odd shape: a value that is no object, a missing key or one that is not a
// string leaves the fields concerned as constructed.
Conflict ConflictFrom(const ipc::Json& j) {
  Conflict c;
  if (!j.is_object()) return c;
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) into = it->get<std::string>();
  };
  text("route", c.Route);
  text("with", c.With);
  text("other", c.Other);
  text("interface", c.Interface);
  return c;
}

std::string ConflictText(const Conflict& c) {
  // With tells the two kinds apart: when set, it names the tunnel that Other belongs to; when
  // empty, Other is a local network.
  if (!c.With.empty()) {
    return T("{route} overlaps {tunnel}'s {other}",
             {{"route", shown(c.Route)}, {"tunnel", shown(c.With)}, {"other", shown(c.Other)}});
  }
  return T(
      "{route} overlaps the local network {network} ({interface})",
      {{"route", shown(c.Route)}, {"network", shown(c.Other)}, {"interface", shown(c.Interface)}});
}

// The active list comes first, so its entry is preferred to the top level of the same name. The
// result points into top and must not outlive it.
const ipc::Status* FindStatus(const ipc::Status& top, std::string_view name) {
  for (const auto& s : top.Active) {
    if (s.Tunnel == name) return &s;
  }
  if (top.Tunnel == name) return &top;
  return nullptr;
}

namespace {

std::string localFormat(engine::Time t, bool date) {
  // The calendar types below know no time zones, so the offset that holds at t is added first:
  // 23:30 UTC at two hours ahead becomes 01:30 of the next day.
  auto local = t + base::LocalUTCOffset(t);
  // floor rounds down even for times before 1970, so the time of day left over is never negative.
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(local - days));
  char buf[64];
  if (date) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  }
  return buf;
}

}  // namespace

std::string LocalDateTime(engine::Time t) {
  return localFormat(t, true);
}
std::string LocalTime(engine::Time t) {
  return localFormat(t, false);
}

}  // namespace view
