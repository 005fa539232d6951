/*
 * Turns the command line into an options value, driven by one table that also yields the usage
 * text. parseFlags splits each argument into a name and a value, finds the name in the table, and
 * by the entry's text member writes through boolField or textField. Syntax, name and value errors
 * go through complain, which appends the message and the usage text to the caller's string. The
 * checks after the loop look at the options as a whole and return their error without usage text.
 */
#include "app/flags.h"

#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "pprof/pprof.h"

namespace app {

namespace {

// The Windows flags first; -socket, last, exists on Linux only.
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

#ifdef _WIN32
// Cuts off the last table entry, so a new flag for both platforms goes before -socket. The array
// size, both values here and the count in windowsFlags then have to grow together.
constexpr std::size_t kPlatformFlags = 10;
#else
constexpr std::size_t kPlatformFlags = 11;
#endif

// Null means no boolean field has that name. parseFlags dereferences the result unchecked, so each
// table entry with text false needs a line here.
bool* boolField(options& o, std::string_view name) {
  if (name == "service") return &o.service;
  if (name == "install-service") return &o.install;
  if (name == "update-service") return &o.update;
  if (name == "uninstall-service") return &o.uninstall;
  if (name == "v") return &o.verbose;
  if (name == "tray") return &o.tray;
  if (name == "quiet") return &o.quiet;
  return nullptr;
}

// The counterpart for entries with text true, under the same condition: a table entry without a
// line here would make parseFlags write through null.
std::string* textField(options& o, std::string_view name) {
  if (name == "dir") return &o.dir;
  if (name == "pprof") return &o.pprof;
  if (name == "user") return &o.user;
  if (name == "socket") return &o.socket;
  return nullptr;
}

// The match is exact: "True" passes, but "tRUE" and the empty value of "-v=" give nullopt, which
// the caller reports as an invalid boolean.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// The result points into the storage behind `flags`, so it is valid only as long as that table is.
const flagSpec* find(std::span<const flagSpec> flags, std::string_view name) {
  auto it = std::ranges::find(flags, name, &flagSpec::name);
  return it == flags.end() ? nullptr : &*it;
}

// The parser's own complaint: the line and the usage text go to `out`.
std::unexpected<base::Error> complain(std::string* out, std::span<const flagSpec> flags,
                                      base::Error e) {
  if (out) {
    *out += e.Message();
    *out += '\n';
    *out += usageText(flags);
  }
  return base::Fail(std::move(e));
}

}  // namespace

// Help travels as an error value; userRole recognizes it with Is and exits with success.
const base::Error kHelpRequested("flag: help requested");

std::span<const flagSpec> windowsFlags() {
  return std::span(kFlags).first(10);
}

std::span<const flagSpec> platformFlags() {
  return std::span(kFlags).first(kPlatformFlags);
}

// Sorts a copy, since the order of kFlags decides which entries the platform spans contain.
std::string usageText(std::span<const flagSpec> flags) {
  std::vector<flagSpec> sorted(flags.begin(), flags.end());
  std::ranges::sort(sorted, {}, &flagSpec::name);
  std::string out =
      "Usage: Vesperlin.exe [-install-service | -uninstall-service] [flags]\n"
      "\n"
      "Without flags, starts the Vesperlin app. Flags:\n";
  for (const auto& f : sorted) {
    // For v this makes "  -v", 4 characters, just within the limit below. A text flag never fits,
    // because " string" alone is longer.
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

base::Result<options> parseFlags(const std::vector<std::string>& args, std::string* out,
                                 std::span<const flagSpec> flags) {
  options o;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    // An empty argument or a lone "-" stops the loop before i moves on, so it counts as a leftover
    // argument below.
    if (a.size() < 2 || a[0] != '-') break;
    ++i;
    // i has already passed the "--", so "-v --" leaves nothing over, while "-v -- x" leaves "x".
    if (a == "--") break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // One or two dashes are gone by now, so "---v" still starts with a dash and "-=x" has no name;
    // both are refused.
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      return complain(out, flags, base::Errorf("bad flag syntax: %s", args[i - 1]));
    }
    // Without "=" find returns npos and the name is the whole argument. Only the first "=" splits:
    // "dir=a=b" gives the name "dir" and the value "a=b".
    const std::string_view name = a.substr(0, a.find('='));
    const bool hasValue = name.size() < a.size();
    std::string_view value = hasValue ? a.substr(name.size() + 1) : std::string_view();
    const flagSpec* flag = find(flags, name);
    if (!flag) {
      if (name == "h" || name == "help") {
        if (out) *out += usageText(flags);
        return base::Fail(kHelpRequested);
      }
      return complain(out, flags, base::Errorf("flag provided but not defined: -%s", name));
    }
    if (!flag->text) {
      // A boolean never takes the next argument: in "-v false" the word "false" ends the loop and
      // is reported as unexpected.
      std::optional<bool> b = hasValue ? parseBool(value) : std::optional(true);
      if (!b) {
        return complain(out, flags, base::Errorf("invalid boolean value %q for -%s", value, name));
      }
      *boolField(o, name) = *b;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        return complain(out, flags, base::Errorf("flag needs an argument: -%s", name));
      }
      // The next argument is taken whatever it looks like: "-dir -v" sets dir to "-v" and leaves
      // verbose off.
      value = args[i++];
    }
    *textField(o, name) = std::string(value);
  }
  if (i < args.size()) {
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return base::Fail(base::Errorf("unexpected arguments: %v", rest));
  }
  if (!o.pprof.empty()) {
    if (auto r = pprof::Check(o.pprof); !r) {
      return base::Fail(base::Errorf("-pprof: %w", r.error()));
    }
  }
  // Adds the values, not the mentions, so "-service=false -install-service" gives 1 and passes. A
  // sum of 0 is fine too and leads to the app.
  if (int(o.service) + int(o.install) + int(o.update) + int(o.uninstall) > 1) {
    return base::Fail(
        base::Error("-service, -install-service, -update-service and -uninstall-service "
                    "exclude each other"));
  }
  return o;
}

}  // namespace app
