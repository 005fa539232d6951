#include "vesperlinctl/up.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "conf/conf.h"
#include "desktop/host.h"
#include "direct/stack.h"
#include "engine/engine.h"
#include "engine/json.h"
#include "slog/text_handler.h"
#include "vesperlinctl/rules.h"

namespace vesperlinctl {

const char* const kUpUsage =
    "usage: vesperlinctl up [-json] [-rules RULEFILE [-rules-mode native|userspace]] FILE\n";

namespace {

// How often the rule file is checked for changes.
constexpr std::chrono::seconds kRulesPoll{1};

// A value as it is when that reads back unambiguously and shows nothing a
// terminal would act on, else quoted.
std::string value(std::string_view v) {
  bool plain = !v.empty() && v.find_first_of(" \t\"=\\") == std::string_view::npos &&
               base::EscapeUnprintable(v) == v;
  return plain ? std::string(v) : base::Quote(v);
}

int usage(std::FILE* logs) {
  std::fputs(kUpUsage, logs);
  return 2;
}

// The rule file's identity for noticing a change: its size and the time it
// was last written; nothing when it cannot be read.
std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> stamp(
    const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::pair{size, written};
}

// Reads the rule file and hands its set to the engine; warnings and
// failures are logged, and on failure the rules in force stay.
bool loadRules(engine::Engine& eng, const std::string& path, bool native,
               const slog::Logger& logger) {
  auto parsed = LoadRules(path);
  if (!parsed) {
    logger.Error("rules: reading the rule file", slog::Any("error", parsed.error()));
    return false;
  }
  for (const std::string& w : parsed->Warnings) {
    logger.Warn("rules: warning", slog::String("file", path), slog::String("warning", w));
  }
  if (auto r = eng.SetRules(parsed->Set, native); !r) {
    logger.Error("rules: not applied", slog::Any("error", r.error()));
    return false;
  }
  return true;
}

}  // namespace

std::string StatusLine(const engine::Status& s) {
  std::string line = engine::String(s.State);
  auto field = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) line += base::Sprintf(" %s=%s", key, value(v));
  };
  if (s.Server.IsValid()) field("server", s.Server.String());
  field("transport", s.Transport);
  field("interface", s.Interface);
  field("device", s.Device);
  field("addresses", base::Join(s.Addresses, ","));
  field("routes", base::Join(s.Routes, ","));
  field("dns", base::Join(s.DNS, ","));
  field("moved_to", s.MovedTo);
  if (s.State != engine::State::kConnected) field("error", s.LastError);
  return line;
}

std::string StatusJSON(const engine::Status& s) {
  return base::WriteJSON(nlohmann::ordered_json(s));
}

int Up(const std::vector<std::string>& args, const base::Context& ctx, std::FILE* out,
       std::FILE* logs) {
  bool json = false;
  std::string file, rulesFile, rulesMode;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string_view a = args[i];
    const std::string_view flag = a.starts_with("--") ? a.substr(1) : a;
    if (flag == "-json") {
      json = true;
    } else if ((flag == "-rules" || flag == "-rules-mode") && i + 1 < args.size()) {
      (flag == "-rules" ? rulesFile : rulesMode) = args[++i];
    } else if (a.starts_with("-") || !file.empty()) {
      return usage(logs);
    } else {
      file = std::string(a);
    }
  }
  if (file.empty() || (rulesFile.empty() && !rulesMode.empty())) return usage(logs);
  if (!rulesMode.empty() && rulesMode != "native" && rulesMode != "userspace") {
    return usage(logs);
  }
  const bool native = rulesMode == "native";

  auto cfg = conf::Load(file);
  if (!cfg) {
    std::fprintf(logs, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  slog::Logger logger(std::make_shared<slog::TextHandler>(logs));
  auto e = desktop::NewEngine(*cfg, "", true, logger);
  if (!e) {
    std::fprintf(logs, "vesperlinctl: %s\n", e.error().Message().c_str());
    return 1;
  }
  engine::Engine& eng = **e;
  if (!rulesFile.empty()) {
    // Userspace rules relay the direct traffic through a direct stack in
    // this process.
    if (!native) eng.Direct = direct::NewStack({.Logger = logger});
    if (!loadRules(eng, rulesFile, native, logger)) return 1;
  }

  auto [updates, unsubscribe] = eng.Subscribe();
  auto [running, engineEnded] = base::WithCancel(base::Context::Background());
  base::Result<void> result;
  std::thread run([&, ended = engineEnded] {
    result = eng.Run(ctx);
    ended();
  });

  // The rule file is read again whenever it changes; the running session
  // follows without reconnecting.
  std::thread watch;
  if (!rulesFile.empty()) {
    watch = std::thread([&, running = running] {
      auto seen = stamp(rulesFile);
      while (!running.WaitFor(kRulesPoll)) {
        auto now = stamp(rulesFile);
        if (!now || now == seen) continue;
        seen = now;
        if (loadRules(eng, rulesFile, native, logger)) {
          logger.Info("rules: read again", slog::String("file", rulesFile));
        }
      }
    });
  }

  std::string last;
  auto show = [&](const engine::Status& s) {
    std::string line = json ? StatusJSON(s) : StatusLine(s);
    if (line == last) return;
    last = line;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
  };
  while (auto s = updates.Take(running)) show(*s);
  run.join();
  if (watch.joinable()) watch.join();
  unsubscribe();
  // The final state (stopped or refused) is set just before Run returns.
  show(eng.Status());

  if (!result) {
    // The error may hold the server's text (a moved URL, say).
    std::fprintf(logs, "vesperlinctl: %s\n",
                 base::EscapeUnprintableLines(result.error().Message()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace vesperlinctl
