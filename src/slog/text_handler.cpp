/*
 * Turns a record into one line of key=value text and writes it to a C stream. Handle gets the line
 * from Format: time, level and message, then the attributes bound earlier, then the record's own.
 * WithAttrs and WithGroup change a copy of the handler that shares its Sink, so one mutex covers
 * the writes of all of them.
 */
#include "slog/text_handler.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/timefmt.h"

namespace slog {

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  bool nonASCII = false;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      nonASCII = true;
    } else if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) {
      return true;
    }
  }
  if (!nonASCII) return false;
  // Quote escapes exactly the backslashes and what does not print (or is not
  // UTF-8), so any growth beyond the quotes and the backslashes means the
  // text would not read back plainly.
  const auto backslashes = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\\'));
  // For a printable two-byte character the quoted size is 4 = 2 + 2 + 0, so it stays unquoted.
  return base::Quote(s).size() != s.size() + 2 + backslashes;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

void AppendValue(std::string& out, const Value& v) {
  if (v.Kind() == ValueKind::kTime) {
    out += base::FormatRFC3339(v.TimeValue(), base::TimeFraction::kMillis);
  } else if (v.Kind() == ValueKind::kString) {
    AppendText(out, v.Str());
  } else {
    AppendText(out, v.String());
  }
}

void AppendAttr(std::string& out, const std::string& prefix, const Attr& a) {
  // An empty key with any other value is still written, at top level as ""=5.
  if (a.key.empty() && a.value.IsEmpty()) return;
  if (a.value.Kind() == ValueKind::kGroup) {
    // A group without a key puts its members at the current level; a group without members writes
    // nothing.
    const std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const Attr& m : a.value.Group()) AppendAttr(out, inner, m);
    return;
  }
  out += ' ';
  AppendText(out, prefix + a.key);
  out += '=';
  AppendValue(out, a.value);
}

}  // namespace

TextHandler::TextHandler(std::FILE* out, TextOptions options)
    : sink_(std::make_shared<Sink>()), options_(options) {
  sink_->out = out;
}

bool TextHandler::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(options_.level);
}

std::string TextHandler::Format(const Record& record) const {
  std::string line;
  // A time at the clock's epoch counts as unset.
  if (options_.time && record.time.time_since_epoch().count() != 0) {
    line += "time=";
    line += base::FormatRFC3339(record.time, base::TimeFraction::kMillis);
    line += ' ';
  }
  line += "level=";
  line += LevelString(record.level);
  line += " msg=";
  AppendText(line, record.message);
  // Formatted when bound, so groups opened later do not rename these attributes.
  line += bound_;
  for (const Attr& a : record.attrs) AppendAttr(line, prefix_, a);
  line += '\n';
  return line;
}

base::Result<void> TextHandler::Handle(const Record& record) const {
  const std::string line = Format(record);
  std::lock_guard lock(sink_->mu);
  // Flushing under the lock reports a failed write with the record that caused it.
  if (std::fwrite(line.data(), 1, line.size(), sink_->out) != line.size() ||
      std::fflush(sink_->out) != 0) {
    return base::Fail(base::Error("writing a log record failed"));
  }
  return base::Ok();
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  for (const Attr& a : attrs) AppendAttr(h->bound_, prefix_, a);
  return h;
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<TextHandler>(*this);
  // Opening "a" and then "b" gives "a.b."; an empty name opens no group.
  if (!name.empty()) h->prefix_ += name + ".";
  return h;
}

}  // namespace slog
