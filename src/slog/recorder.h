// A handler for tests: keeps every record it is given, with the attributes
// bound through WithAttrs first and WithGroup applied, so a test can look at
// what the code under test logged.
//
//   auto rec = std::make_shared<slog::Recorder>();
//   RunThing(slog::Logger(rec));
//   auto r = rec->WaitFor("connected", 2s);
//   EXPECT_EQ(r->Find("tunnel")->Str(), "office");
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slog/slog.h"

namespace slog {

class Recorder final : public Handler {
 public:
  explicit Recorder(Level level = Level::kDebug);

  bool Enabled(Level level) const override;
  base::Result<void> Handle(const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  // Everything recorded so far by this handler and every handler derived from it.
  std::vector<Record> Records() const;
  // The recorded records with this message.
  std::vector<Record> Find(std::string_view message) const;
  // Waits until a record with this message has been recorded (also before
  // the call) and returns the first one; nullopt after `timeout`.
  std::optional<Record> WaitFor(std::string_view message,
                                std::chrono::steady_clock::duration timeout) const;
  void Clear() const;

 private:
  struct Store {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Record> records;
  };
  // Attributes bound at one depth: the top (name empty) or inside an open group.
  struct Scope {
    std::string group;
    std::vector<Attr> attrs;
  };
  Recorder(std::shared_ptr<Store> store, Level level, std::vector<Scope> levels);

  std::shared_ptr<Store> store_;
  Level level_;
  std::vector<Scope> levels_;  // outermost first, never empty
};

}  // namespace slog
