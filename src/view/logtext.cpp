#include "base/fmt.h"
#include "view/view.h"

namespace view {

namespace {

// A value as it reads after "key=": in double quotes with escapes when it
// has a blank, a quote or "=" (where it would be misread), or anything that
// does not print.
std::string value(std::string_view v) {
  bool plain = v.find_first_of(" \"=") == std::string_view::npos && shown(v) == v;
  return plain ? std::string(v) : base::Quote(v);
}

}  // namespace

std::string LogText(const ringlog::Record& r) {
  std::string out = shown(r.Msg);
  if (!r.Attrs) return out;
  for (const auto& [k, v] : *r.Attrs) out += " " + shown(k) + "=" + value(v);
  return out;
}

std::string LogLines(const std::vector<ringlog::Record>& records) {
  std::string out;
  for (const auto& r : records) {
    out += LocalDateTime(r.Time) + "  " + slog::LevelString(r.Level) + "  " + LogText(r) + "\n";
  }
  return out;
}

}  // namespace view
