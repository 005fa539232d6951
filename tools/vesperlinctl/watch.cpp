#include "vesperlinctl/watch.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/slot.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "ipc/transport.h"
#include "vesperlinctl/terminal.h"

namespace vesperlinctl {

const char* const kWatchUsage =
    "  watch [-once] [-lang LANG] [-log N]\n"
    "                           the app's view of the service: status, tunnels with their\n"
    "                           details, the last N log records (default 10); redrawn on a\n"
    "                           terminal, else one block per change; -once prints one and ends\n";

namespace {

// How long -once waits for the service to answer (the model's dial and
// "hello" deadlines, and a little more).
constexpr auto kOnceLimit = std::chrono::seconds(20);
constexpr std::size_t kDefaultLogLines = 10;

struct options {
  std::string socket = ipc::DefaultPath();
  bool once = false;
  std::string lang;
  std::size_t logLines = kDefaultLogLines;
};

int usage(std::FILE* err) {
  std::fputs("usage: vesperlinctl [-socket PATH] watch [-once] [-lang LANG] [-log N]\n", err);
  return 2;
}

bool parse(const std::vector<std::string>& args, options& o) {
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "watch"; ++i) {
    if (args[i] != "-socket" || i + 1 >= args.size()) return false;
    o.socket = args[++i];
  }
  if (i >= args.size()) return false;
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-once") {
      o.once = true;
    } else if (a == "-lang" && i + 1 < args.size()) {
      o.lang = args[++i];
    } else if (a == "-log" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.logLines);
      if (ec != std::errc() || end != v.data() + v.size() || o.logLines > kMaxWatchLog) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Whether there is something true to show: the service's tunnels and status
// (not the empty list of a session that has just begun), or the reason the
// service cannot be used. -once also waits for the counters of a connected
// tunnel, which follow within a second.
bool settled(const model::State& st, model::Change seen, bool once) {
  if (st.Conn != model::Conn::kOnline) return st.Conn != model::Conn::kConnecting;
  model::Change want = model::ChangeTunnels | model::ChangeStatus;
  if (once && st.Status.Engine.State == engine::State::kConnected) want |= model::ChangeStats;
  return (seen & want) == want;
}

}  // namespace

bool IsWatchCommand(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i + 1 < args.size() && args[i] == "-socket") i += 2;
  return i < args.size() && args[i] == "watch";
}

int Watch(const std::vector<std::string>& args, const base::Context& ctx, std::FILE* out,
          std::FILE* err) {
  options o;
  if (!parse(args, o)) return usage(err);
  if (o.lang.empty()) {
    i18n::Init(i18n::EnvironmentLanguages());
  } else {
    i18n::Set(i18n::Match({o.lang}));
  }

  model::Model m;
  m.Addr = o.socket;
  std::atomic<model::Change> seen{0};
  base::Slot<bool> changed;
  m.OnChange = [&](model::Change c) {
    seen.fetch_or(c);
    changed.TryPut(true);
  };

  auto [runCtx, stop] = base::WithCancel(ctx);
  std::thread runner([&m, runCtx = runCtx] { m.Run(runCtx); });

  base::Context waitCtx = ctx;
  base::CancelFunc endWait = [] {};
  if (o.once) std::tie(waitCtx, endWait) = base::WithTimeout(ctx, kOnceLimit);

  const bool ansi = !o.once && AnsiTerminal(out);
  if (ansi) std::fputs("\x1b[2J", out);
  std::string last;
  int code = 0;
  while (changed.Take(waitCtx)) {
    const model::State st = m.State();
    if (!settled(st, seen.load(), o.once)) continue;
    const std::string frame = WatchFrame(st, m.Logs(), o.logLines);
    if (o.once) {
      std::fputs(frame.c_str(), out);
      code = st.Conn == model::Conn::kOnline ? 0 : 1;
      break;
    }
    if (frame == last) continue;
    last = frame;
    if (ansi) {
      // Home, each line clearing what was left of the previous frame's line,
      // then everything below.
      std::string shown = "\x1b[H";
      auto lines = base::Split(frame, '\n');
      lines.pop_back();  // after the frame's last line break
      for (auto line : lines) shown.append(line).append("\x1b[K\n");
      shown += "\x1b[J";
      std::fputs(shown.c_str(), out);
    } else {
      std::fputs((frame + "\n").c_str(), out);
    }
    std::fflush(out);
  }
  if (o.once && !ctx.Done() && !settled(m.State(), seen.load(), true)) {
    std::fputs("vesperlinctl: the service did not answer in time\n", err);
    code = 1;
  }
  endWait();
  stop();
  runner.join();
  std::fflush(out);
  return code;
}

}  // namespace vesperlinctl
