// vesperlinctl: command-line companion of the vesperlin client.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/stop_signal.h"
#include "conf/conf.h"
#include "vesperlinctl/probe.h"
#include "vesperlinctl/rules.h"
#include "vesperlinctl/service.h"
#include "vesperlinctl/up.h"
#include "vesperlinctl/watch.h"

namespace {

constexpr const char* kUsage =
    "usage: vesperlinctl COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  check FILE        load a tunnel file and print it in canonical form (without the password)\n"
    "  up [-json] [-rules RULEFILE [-rules-mode native|userspace]] FILE\n"
    "                    run the tunnel in the foreground until SIGINT or SIGTERM, printing\n"
    "                    each status change (needs root on Linux)\n"
    "  probe [FLAGS] FILE  dial the tunnel's server once and show what it assigns, optionally\n"
    "                    pinging through it; changes nothing here (probe -h for the flags)\n"
    "  rules check FILE  print a rule file's warnings and its canonical rules\n"
    "  rules lookup FILE ADDRESS...  print the action each address gets\n"
    "  rules exceptions FILE [-6]  print the prefixes that differ from the fallback\n";

// Returns the exit status for a bad command line, so that callers can write return usage(). Help
// that was asked for is not handled here: main prints the same texts to stdout and returns 0.
int usage() {
  std::fputs(kUsage, stderr);
  std::fputs(vesperlinctl::kServiceUsage, stderr);
  std::fputs(vesperlinctl::kWatchUsage, stderr);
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
  // The password is cleared on a clone because the loaded config is still needed below to tell
  // whether one was set.
  conf::Config shown = c->Clone();
  shown.Password.clear();
  std::fputs(shown.Text().c_str(), stdout);
  // The note goes to stderr, so stdout holds just the canonical text and can be redirected to a
  // file.
  if (!c->Password.empty()) std::fputs("# the password is set; it is not shown\n", stderr);
  return 0;
}

// Runs the tunnel until SIGINT or SIGTERM.
int up(const std::vector<std::string>& args) {
  // The stop signals end ctx rather than the process, which gives Up the chance to return in
  // order; its result is kept until cancel has run.
  auto [ctx, cancel] = base::WithStopSignals(base::Context::Background());
  int code = vesperlinctl::Up(args, ctx, stdout, stderr);
  cancel();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Holds the command word too, unlike args below, which starts after it. The watch and service
  // functions are given this longer list.
  const std::vector<std::string> all(argv + 1, argv + argc);
  // Watch and service commands are tested before the names below, so a command line that either
  // test claims never gets that far.
  if (vesperlinctl::IsWatchCommand(all)) {
    auto [ctx, cancel] = base::WithStopSignals(base::Context::Background());
    int code = vesperlinctl::Watch(all, ctx, stdout, stderr);
    cancel();
    return code;
  }
  if (vesperlinctl::IsServiceCommand(all)) {
    return vesperlinctl::ServiceCommand(all, stdout, stderr);
  }
  std::string_view command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "check") return check(args);
  if (command == "up") return up(args);
  if (command == "rules") return vesperlinctl::Rules(args, stdout, stderr);
  if (command == "probe") {
    // Help counts only as the sole argument. With anything after it, as in "probe -h FILE", the
    // flag parser rejects -h as unknown and the exit status is 2.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
      std::fputs(vesperlinctl::kProbeUsage, stdout);
      return 0;
    }
    // Unlike up and watch, the probe gets a context with no stop signals tied to it.
    return vesperlinctl::ProbeCommand(args, base::Context::Background(), stdout, stderr);
  }
  if (command == "-h" || command == "-help" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    std::fputs(vesperlinctl::kServiceUsage, stdout);
    std::fputs(vesperlinctl::kWatchUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "vesperlinctl: unknown command %s\n", argv[1]);
  return usage();
}
