#include "controller/view_pending.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "conf/conf.h"
#include "i18n/i18n.h"
#include "importer/importer.h"
#include "slog/slog.h"

namespace controller::pending {

using i18n::T;

base::Result<view::Edit> Prepare(std::string_view name, std::string_view text,
                                 std::string_view password, bool create) {
  std::string trimmed(base::TrimSpace(name));
  if (!conf::ValidName(trimmed)) {
    return base::Fail(base::Error(T("the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -")));
  }
  std::string normal;
  normal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  auto c = importer::Check(normal);
  if (!c) return base::Fail(c.error());
  if (!password.empty()) {
    if (base::TrimSpace(password) != password) {
      return base::Fail(base::Error(T("the password must not start or end with spaces")));
    }
    c->Password = std::string(password);
    // A line break inside the typed password would become lines of the
    // printed file; the record's own check refuses it.
    if (auto ok = c->Validate(); !ok) return base::Fail(ok.error());
  }
  if (create && c->Password.empty()) return base::Fail(base::Error(T("enter the password")));
  return view::Edit{trimmed, c->Text()};
}

namespace {

// A value as it reads after "key=": quoted with escapes when a blank, a quote
// or "=" would make it misread, or when something in it does not print.
std::string value(std::string_view v) {
  const bool plain =
      v.find_first_of(" \"=") == std::string_view::npos && base::EscapeUnprintable(v) == v;
  return plain ? std::string(v) : base::Quote(v);
}

std::string logText(const ringlog::Record& r) {
  std::string out = base::EscapeUnprintable(r.Msg);
  if (!r.Attrs) return out;
  for (const auto& [k, v] : *r.Attrs) out += " " + base::EscapeUnprintable(k) + "=" + value(v);
  return out;
}

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string localDateTime(std::chrono::system_clock::time_point t) {
  const std::string s = base::FormatRFC3339(t, base::TimeFraction::kMillis);
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

}  // namespace

std::string LogLines(const std::vector<ringlog::Record>& records) {
  std::string out;
  for (const auto& r : records) {
    out += localDateTime(r.Time) + "  " + slog::LevelString(r.Level) + "  " + logText(r) + "\n";
  }
  return out;
}

}  // namespace controller::pending
