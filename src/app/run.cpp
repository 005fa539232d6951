/*
 * Picks the role for this process and turns its outcome into an exit code. run asks isService
 * once: serviceRole then works without messages, while userRole reports through say. Both parse
 * the arguments themselves, and both keep the profiling endpoint in a stopper for as long as the
 * role's blocking call runs.
 */
#include <utility>

#include "app/flags.h"
#include "app/roles.h"
#include "i18n/i18n.h"

namespace app {

namespace {

// Stops the profiling endpoint when the role it was started for ends.
struct stopper {
  std::function<void()> stop;
  // stop stays empty when no address was given; calling an empty std::function would throw out of
  // the destructor and end the process.
  ~stopper() {
    if (stop) stop();
  }
};

int serviceRole(roles& r, const std::vector<std::string>& args) {
  // There is no desktop to show anything on: the exit code alone tells the
  // service manager.
  auto o = parseFlags(args, nullptr);
  if (!o || !o->service) return kExitUsage;
  stopper profiler;
  if (!o->pprof.empty()) {
    auto p = r.startPprof(o->pprof);
    if (!p) return kExitFailed;
    profiler.stop = std::move(*p);
  }
  return r.runService(*o) ? kExitOK : kExitFailed;
}

int userRole(roles& r, const std::vector<std::string>& args) {
  r.initLang();
  std::string out;
  auto o = parseFlags(args, &out);
  // Has to come before the general error branch, which would report help as a usage error.
  if (!o && o.error().Is(kHelpRequested)) {
    r.say(out, false);
    return kExitOK;
  }
  if (!o) {
    // For errors found after the parsing loop `out` is empty, and say drops the line breaks left
    // at the end.
    r.say(o.error().Message() + "\n\n" + out, true);
    return kExitUsage;
  }
  if (o->service) {
    r.say("-service is for the service manager; install the service with -install-service", true);
    return kExitUsage;
  }
  if (!o->install && !o->update && !o->uninstall) {
    stopper profiler;
    if (!o->pprof.empty()) {
      auto p = r.startPprof(o->pprof);
      if (!p) {
        r.say(p.error().Message(), true);
        return kExitFailed;
      }
      profiler.stop = std::move(*p);
    }
    return r.runApp(*o);
  }
  // Asked only after the app branch, so starting the app needs no elevation.
  if (!r.elevated()) {
    r.say(i18n::T("installing, updating or removing the service needs an elevated "
                  "(Administrator) prompt"),
          true);
    return kExitFailed;
  }
  base::Result<void> done;
  std::string text;
  if (o->install) {
    done = r.install(*o);
    text = i18n::T("The Vesperlin service is installed and running.");
  } else if (o->update) {
    done = r.update(*o);
    text = i18n::T("The Vesperlin service runs this version now.");
  } else {
    done = r.uninstall(*o);
    text = i18n::T("The Vesperlin service is removed. The configurations are kept.");
  }
  if (!done) {
    r.say(done.error().Message(), true);
    return kExitFailed;
  }
  // -quiet silences success only; failures above are always shown.
  if (!o->quiet) r.say(text, false);
  return kExitOK;
}

}  // namespace

int run(roles& r, const std::vector<std::string>& args) {
  return r.isService() ? serviceRole(r, args) : userRole(r, args);
}

}  // namespace app
