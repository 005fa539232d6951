// The Windows service: its options and command line, installing, updating
// and removing it, asking whether it runs this program, and starting it for
// an ordinary user. The service manager's side (IsService, Run, Daemon) is
// in service.h.
//
// Installing copies the running program into its folder under Program
// Files and registers that copy, so the service never runs a file the user
// may replace; the group "vesperlin Users" and the users listed under the
// service's "AllowedUsers" value may start and stop it and use its pipe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "slog/slog.h"
#include "winsvc/system.h"

namespace winsvc {

inline constexpr const char* kServiceName = "vesperlin";
inline constexpr const char* kDisplayName = "Vesperlin";
inline constexpr const char* kDescription =
    "Runs Vesperlin VPN tunnels for the Vesperlin app and the vesperlin tools.";

struct Options {
  std::string Dir{};   // configuration directory; empty: the default
  std::string Pipe{};  // control pipe; empty: the default
  bool Verbose = false;
  std::string Pprof{};              // loopback address of the profiling endpoint
  std::vector<std::string> Role{};  // words before "-service"

  std::string dir() const;    // Dir, or the default directory
  std::string pipe() const;   // Pipe, or the default pipe
  slog::Level level() const;  // debug when Verbose, else info
};

// The service's arguments: Role, "-service", then "-dir" DIR unless it is the
// default, "-v", "-pprof" ADDR. The pipe is not written: the process entry
// has no flag for it.
std::vector<std::string> Args(const Options& o);

// The options an update keeps from the words after the old program: "-v",
// and "-dir", "-socket" (the pipe) and "-pprof" each with the next word
// (one or two dashes); everything else is dropped.
Options keptOptions(const std::vector<std::string>& words);

enum class State {
  NotInstalled = 0,
  Current = 1,  // its program has the content of the running one
  Other = 2,    // its program differs or cannot be read
};

// %ProgramFiles%\vesperlin ("C:\Program Files" when the variable is unset).
std::string InstallDir(System& sys);

// The installer: each runs in an elevated process.
base::Result<void> Install(System& sys, const std::string& userSID, const Options& o);
base::Result<void> Update(System& sys, const std::vector<std::string>& role);
base::Result<void> Uninstall(System& sys);

struct QueryResult {
  State state = State::NotInstalled;
  std::string program;  // the service's program, when known
  std::optional<base::Error> err;
};

// For an ordinary user: whether the service is installed and runs this program.
QueryResult Query(System& sys);
// Starts the service when installed; nothing when not.
base::Result<void> Start(System& sys);
// Stops the service and starts it again.
base::Result<void> Restart(System& sys);

// "this user may not start the service: update it from the app (as an administrator)"
extern const base::Error ErrMayNotStart;
// "the service did not stop"
extern const base::Error ErrDidNotStop;

}  // namespace winsvc
