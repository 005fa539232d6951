#include "app/flags.h"

#include <algorithm>
#include <array>
#include <vector>

namespace app {

namespace {

constexpr std::array<flagSpec, 11> kFlags{{
    {"service", false, "run as the service (the service manager does this)"},
    {"install-service", false,
     "install and start the service, with -dir and -v (as Administrator)"},
    {"update-service", false,
     "have the service run a copy of this program, keeping its settings (as Administrator)"},
    {"uninstall-service", false,
     "stop and remove the service and its copy of the program (as Administrator); "
     "configurations stay"},
    {"dir", true,
     "configuration directory (default %ProgramFiles%\\vesperlin\\Data\\Configurations)"},
    {"v", false, "debug logging (service)"},
    {"pprof", true,
     "serve the runtime profiling endpoints on this loopback address for debugging "
     "(host:port, for example 127.0.0.1:6060); with -install-service the service does so"},
    {"user", true, "SID of the user to admit when installing (default: the current user)"},
    {"tray", false, "start the app in the notification area, without its window (at sign-in)"},
    {"quiet", false,
     "no message when -install-service, -update-service or -uninstall-service succeeds"},
    {"socket", true, "control socket of the service (default /run/vesperlin/vesperlin.sock)"},
}};

}  // namespace

std::span<const flagSpec> flagSpecs() {
  return kFlags;
}

std::string usageText() {
  std::vector<flagSpec> sorted(kFlags.begin(), kFlags.end());
  std::ranges::sort(sorted, {}, &flagSpec::name);
  std::string out =
      "Usage: Vesperlin.exe [-install-service | -uninstall-service] [flags]\n"
      "\n"
      "Without flags, starts the Vesperlin app. Flags:\n";
  for (const auto& f : sorted) {
    std::string start = "  -" + std::string(f.name);
    if (f.text) start += " string";
    out += start;
    // A short entry keeps its help on the same line; a longer one starts it on the next.
    out += start.size() <= 4 ? "\t" : "\n    \t";
    out += f.help;
    out += '\n';
  }
  return out;
}

}  // namespace app
