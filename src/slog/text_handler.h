// A handler that writes one line of text per record:
//   time=2024-05-01T10:00:00.000+02:00 level=INFO msg="tunnel up" tunnel=office mtu=1280
// Keys and values are quoted (Go's %q) when they are empty or contain blanks,
// '=', '"', control characters, invalid UTF-8 or characters that do not
// print. Groups become dotted keys (server.url=...). Times are written as
// RFC 3339 in local time with milliseconds.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slog/slog.h"

namespace slog {

struct TextOptions {
  Level level = Level::kInfo;  // records below this level are dropped
  bool time = true;            // false leaves out time=...
};

class TextHandler final : public Handler {
 public:
  // `out` must outlive the handler and every handler derived from it.
  explicit TextHandler(std::FILE* out = stderr, TextOptions options = {});

  bool Enabled(Level level) const override;
  base::Result<void> Handle(const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  // The line Handle writes for `record`, with its newline.
  std::string Format(const Record& record) const;

 private:
  struct Sink {
    std::mutex mu;
    std::FILE* out;
  };
  std::shared_ptr<Sink> sink_;
  TextOptions options_;
  std::string bound_;   // bound attributes, already formatted, each with a leading blank
  std::string prefix_;  // open groups as "a.b."
};

}  // namespace slog
