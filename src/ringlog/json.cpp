/*
 * Writes ring records as JSON and reads them back. RecordFromJSON checks each member it knows,
 * ignores others and leaves level texts to ParseLevel. Failures come back as errors that name the
 * member or the offending text.
 */
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/timefmt.h"
#include "ringlog/ringlog.h"

namespace ringlog {

void to_json(nlohmann::ordered_json& j, const Record& r) {
  // An ordered object keeps its members in the order of the assignments below.
  j = nlohmann::ordered_json::object();
  j["seq"] = r.Seq;
  j["time"] = base::FormatRFC3339(r.Time, base::TimeFraction::kNanos);
  j["level"] = slog::LevelString(r.Level);
  j["msg"] = r.Msg;
  // Tests for emptiness as well as null, since a handler can attach a map that ended up empty.
  if (r.Attrs && !r.Attrs->empty()) j["attrs"] = *r.Attrs;
}

base::Result<slog::Level> ParseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, slog::Level> kNames[] = {
      {"DEBUG", slog::Level::kDebug},
      {"INFO", slog::Level::kInfo},
      {"WARN", slog::Level::kWarn},
      {"ERROR", slog::Level::kError},
  };
  for (const auto& [name, level] : kNames) {
    // Matching is case-sensitive. No name is the start of another, so at most one entry can match.
    if (!text.starts_with(name)) continue;
    std::string_view rest = text.substr(name.size());
    if (rest.empty()) return level;
    // At most three characters may follow the sign, which keeps the offset within -999 to 999 and
    // the sum below far from overflow.
    if (rest.size() > 4 || (rest[0] != '+' && rest[0] != '-')) break;
    int offset = 0;
    auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), offset);
    // Rejects a bare sign ("INFO+") and trailing text ("INFO+2x"). "WARN-2" passes with offset 2,
    // negated below.
    if (ec != std::errc() || end != rest.data() + rest.size()) break;
    if (rest[0] == '-') offset = -offset;
    return static_cast<slog::Level>(static_cast<int>(level) + offset);
  }
  return base::Fail(base::Errorf("log level %q: DEBUG, INFO, WARN or ERROR", text));
}

base::Result<Record> RecordFromJSON(const nlohmann::json& j) {
  using base::Errorf;
  using base::Fail;
  if (!j.is_object()) return Fail(base::Error("log record: not an object"));
  Record r;
  if (auto it = j.find("seq"); it != j.end()) {
    // Negative and fractional numbers fail here too, not just other types.
    if (!it->is_number_unsigned()) return Fail(Errorf("log record: %q is not a number", "seq"));
    r.Seq = it->get<std::uint64_t>();
  }
  // Three outcomes: an error for a wrong type, a null pointer for a missing member, otherwise a
  // pointer into `j`, which avoids a copy. Callers therefore test the result first and the pointer
  // second.
  auto text = [&](const char* key) -> base::Result<const std::string*> {
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    if (!it->is_string()) return Fail(Errorf("log record: %q is not a text", key));
    return it->get_ptr<const std::string*>();
  };
  auto time = text("time");
  if (!time) return Fail(time.error());
  if (*time) {
    auto t = base::ParseRFC3339(**time);
    if (!t) return Fail(Errorf("log record: time %q is not an RFC 3339 time", **time));
    r.Time = *t;
  }
  auto level = text("level");
  if (!level) return Fail(level.error());
  if (*level) {
    auto l = ParseLevel(**level);
    if (!l) return Fail(Errorf("log record: %w", l.error()));
    r.Level = *l;
  }
  auto msg = text("msg");
  if (!msg) return Fail(msg.error());
  if (*msg) r.Msg = **msg;
  // A null "attrs" counts as missing, whereas null in any other known member is a type error.
  if (auto it = j.find("attrs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("log record: %q is not an object", "attrs"));
    auto map = std::make_shared<AttrMap>();
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail(Errorf("log record: attribute %q is not a text", k));
      (*map)[k] = v.get<std::string>();
    }
    // An empty object leaves Attrs null, the form for a record without attributes.
    if (!map->empty()) r.Attrs = std::move(map);
  }
  return r;
}

}  // namespace ringlog
