// The service's log in the Windows event log: a log handler writing each
// record as one event of the source "vesperlin", whose type follows the
// record's level. Where the events go is behind EventSink, so the handler's
// texts and choices are tested without the event log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "slog/slog.h"

namespace winsvc {

enum class EventType { kError, kWarning, kInformation };

// Every event the service writes has this id.
inline constexpr std::uint32_t kEventID = 1;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Result<void> Report(EventType type, std::uint32_t id, const std::string& text) = 0;
};

// Opens the source "vesperlin" on this machine; closed when the last
// reference goes.
base::Result<std::shared_ptr<EventSink>> OpenEventLog();

// Error and above: error; below warn: information; from warn up to error: warning.
EventType eventType(slog::Level level);

// " key=value" for each attribute, the value in its ordinary text.
std::string attrText(const std::vector<slog::Attr>& attrs);

class eventHandler final : public slog::Handler {
 public:
  eventHandler(std::shared_ptr<EventSink> log, slog::Level level, std::string attrs = {})
      : log_(std::move(log)), level_(level), attrs_(std::move(attrs)) {}

  bool Enabled(slog::Level level) const override { return level >= level_; }
  // The message, the bound attributes, then the record's own.
  base::Result<void> Handle(const slog::Record& r) const override;
  std::shared_ptr<slog::Handler> WithAttrs(std::vector<slog::Attr> attrs) const override;

 private:
  std::shared_ptr<EventSink> log_;
  slog::Level level_;
  std::string attrs_;
};

}  // namespace winsvc
