// vesperlinctl: command-line companion of the vesperlin client.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "conf/conf.h"
#include "vesperlinctl/probe.h"
#include "vesperlinctl/rules.h"
#include "vesperlinctl/up.h"

namespace {

constexpr const char* kUsage =
    "usage: vesperlinctl COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  check FILE        load a tunnel file and print it in canonical form (without the password)\n"
    "  up [-json] FILE   run the tunnel in the foreground until SIGINT or SIGTERM, printing\n"
    "                    each status change (needs root on Linux)\n"
    "  probe [FLAGS] FILE  dial the tunnel's server once and show what it assigns, optionally\n"
    "                    pinging through it; changes nothing here (probe -h for the flags)\n"
    "  rules check FILE  print a rule file's warnings and its canonical rules\n"
    "  rules lookup FILE ADDRESS...  print the action each address gets\n"
    "  rules exceptions FILE [-6]  print the prefixes that differ from the fallback\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Loads a tunnel file; prints its canonical text, or the error. The password
// is never printed: the text leaves it out and a note says it is set.
int check(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  auto c = conf::Load(args[0]);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    return 1;
  }
  conf::Config shown = c->Clone();
  shown.Password.clear();
  std::fputs(shown.Text().c_str(), stdout);
  if (!c->Password.empty()) std::fputs("# the password is set; it is not shown\n", stderr);
  return 0;
}

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) {
  stopRequested.store(true);
}

// Runs the tunnel until SIGINT or SIGTERM. The handler only sets a flag (all
// it may safely do); a watcher thread turns the flag into the engine's stop.
int up(const std::vector<std::string>& args) {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> finished{false};
  std::thread watcher([&, stop = cancel] {
    while (!finished.load()) {
      if (stopRequested.load()) {
        stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int code = vesperlinctl::Up(args, ctx, stdout, stderr);
  finished.store(true);
  watcher.join();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "check") return check(args);
  if (command == "up") return up(args);
  if (command == "rules") return vesperlinctl::Rules(args, stdout, stderr);
  if (command == "probe") {
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
      std::fputs(vesperlinctl::kProbeUsage, stdout);
      return 0;
    }
    return vesperlinctl::ProbeCommand(args, base::Context::Background(), stdout, stderr);
  }
  if (command == "-h" || command == "-help" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "vesperlinctl: unknown command %s\n", argv[1]);
  return usage();
}
