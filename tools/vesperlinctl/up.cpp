#include "vesperlinctl/up.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "conf/conf.h"
#include "desktop/host.h"
#include "engine/engine.h"
#include "engine/json.h"
#include "slog/text_handler.h"

namespace vesperlinctl {

const char* const kUpUsage = "usage: vesperlinctl up [-json] FILE\n";

namespace {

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
  std::string file;
  for (const auto& a : args) {
    if (a == "-json" || a == "--json") {
      json = true;
    } else if (a.starts_with("-") || !file.empty()) {
      return usage(logs);
    } else {
      file = a;
    }
  }
  if (file.empty()) return usage(logs);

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

  auto [updates, unsubscribe] = eng.Subscribe();
  auto [running, engineEnded] = base::WithCancel(base::Context::Background());
  base::Result<void> result;
  std::thread run([&, ended = engineEnded] {
    result = eng.Run(ctx);
    ended();
  });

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
