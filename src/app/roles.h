// The process entry: one program that is the service when the service
// manager starts it, a one-shot service command (-install-service,
// -update-service, -uninstall-service) or the app. `run` decides between
// them and returns the exit code; everything it needs of the platform goes
// through `roles`, so the decision and its messages are the same code on
// every platform and are tested with a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "base/error.h"

namespace app {

class roles {
 public:
  virtual ~roles() = default;

  // Whether the service manager started this process; a failed question is
  // a no.
  virtual bool isService() = 0;
  // Chooses the display language from the user's preferred UI languages.
  virtual void initLang() = 0;
  // Shows one message to the user: on the console the program was started
  // from, else in a message box. Trailing line breaks are dropped.
  virtual void say(std::string_view text, bool isError) = 0;
  // Whether the process token is elevated (a failed question is a no).
  virtual bool elevated() = 0;

  // The service commands.
  virtual base::Result<void> install(const options& o) = 0;
  virtual base::Result<void> update(const options& o) = 0;
  virtual base::Result<void> uninstall(const options& o) = 0;

  // Runs the app (its window unless o.tray) and returns its exit code.
  virtual int runApp(const options& o) = 0;
  // Runs the service under the service manager until it is stopped; fails
  // when the service could not start.
  virtual base::Result<void> runService(const options& o) = 0;
  // Serves the profiling endpoint on the address; returns the operation
  // that stops it.
  virtual base::Result<std::function<void()>> startPprof(std::string_view addr) = 0;
};

// The exit codes of run.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The whole entry: `args` without the program name; returns the exit code.
int run(roles& r, const std::vector<std::string>& args);

// The arguments after the program name (on Windows from the wide command
// line, as UTF-8).
std::vector<std::string> commandArgs(int argc, char** argv);

// The roles of this platform's program for these arguments.
std::unique_ptr<roles> platformRoles(const std::vector<std::string>& args);

}  // namespace app
