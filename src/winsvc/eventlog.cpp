/*
 * Turns log records into events: the level picks the type, and the message and attributes become
 * one text.
 */
#include "winsvc/eventlog.h"

namespace winsvc {

EventType eventType(slog::Level level) {
  if (level >= slog::Level::kError) return EventType::kError;
  if (level < slog::Level::kWarn) return EventType::kInformation;
  return EventType::kWarning;
}

std::string attrText(const std::vector<slog::Attr>& attrs) {
  std::string out;
  for (const slog::Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += a.value.String();
  }
  return out;
}

base::Result<void> eventHandler::Handle(const slog::Record& r) const {
  return log_->Report(eventType(r.level), kEventID, r.message + attrs_ + attrText(r.attrs));
}

std::shared_ptr<slog::Handler> eventHandler::WithAttrs(std::vector<slog::Attr> attrs) const {
  // Bound attributes are kept as finished text, so they are formatted once here and not for each
  // record; the new handler shares the sink.
  return std::make_shared<eventHandler>(log_, level_, attrs_ + attrText(attrs));
}

}  // namespace winsvc
