/*
 * Drives run() with command-line words against a fake of the roles interface, whose operations
 * only record themselves and answer as told. Each case prepares those answers, calls run(), and
 * compares the exit code and the whole ordered log of role calls. The log shows which checks come
 * first, which messages are shown and what is skipped after a failure. The language set during a
 * case is shared state, so the loop puts it back to English after each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/flags.h"
#include "app/roles.h"
#include "i18n/i18n.h"

namespace app {
namespace {

// Records every role operation in order; the answers come from the case.
class fakeRoles final : public roles {
 public:
  // The answer isService gives; it decides whether a case takes the service path or the user path
  // through run().
  bool service = false;
  bool isElevated = true;
  std::string lang = "en";
  // An empty optional means the operation succeeds; a set one is returned as its failure, so the
  // defaults describe a start where nothing goes wrong.
  std::optional<base::Error> commandErr, pprofErr, serviceErr;
  int appCode = 0;

  // Compared whole with the case's list, so an extra, missing or reordered call fails the test,
  // not just a wrong answer.
  std::vector<std::string> calls;

  bool isService() override {
    calls.push_back("isService");
    return service;
  }
  void initLang() override {
    calls.push_back("initLang");
    // This selection outlives the fake, which is why the test loop selects English again.
    i18n::Set(lang);
  }
  void say(std::string_view text, bool isError) override {
    // The prefix keeps the error flag in the log, so the right text shown as the wrong kind still
    // fails.
    calls.push_back(std::string(isError ? "error: " : "info: ") + std::string(text));
  }
  bool elevated() override {
    calls.push_back("elevated");
    return isElevated;
  }
  base::Result<void> install(const options& o) override {
    // The bool turns into 1 or 0 here, so -v shows up as v=1; flags not given leave empty text, as
    // in "install dir= user= v=0 pprof=".
    calls.push_back("install dir=" + o.dir + " user=" + o.user + " v=" + std::to_string(o.verbose) +
                    " pprof=" + o.pprof);
    return command();
  }
  base::Result<void> update(const options&) override {
    calls.push_back("update");
    return command();
  }
  base::Result<void> uninstall(const options&) override {
    calls.push_back("uninstall");
    return command();
  }
  int runApp(const options& o) override {
    calls.push_back(o.tray ? "runApp tray" : "runApp window");
    return appCode;
  }
  base::Result<void> runService(const options& o) override {
    calls.push_back("runService dir=" + o.dir + " v=" + std::to_string(o.verbose) +
                    " pprof=" + o.pprof);
    // The call is logged before the failure is returned, so a failing case still expects its
    // runService entry.
    if (serviceErr) return base::Fail(*serviceErr);
    return base::Ok();
  }
  base::Result<std::function<void()>> startPprof(std::string_view addr) override {
    calls.push_back("startPprof " + std::string(addr));
    if (pprofErr) return base::Fail(*pprofErr);
    // The returned stop function logs its own call, so stopPprof after runApp or runService proves
    // the endpoint lasts until the role ends. It holds a pointer to this fake and must not be
    // called after the fake is gone.
    return [this] { calls.push_back("stopPprof"); };
  }

 private:
  // Gives install, update and uninstall the same configured outcome, since a case reaches at most
  // one of them.
  base::Result<void> command() {
    if (commandErr) return base::Fail(*commandErr);
    return base::Ok();
  }
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  // Applied to a fresh fake before run(), so a case states only where it differs from the
  // defaults.
  std::function<void(fakeRoles&)> setup;
  int code;
  std::vector<std::string> calls;
};

// Taken from usageText() itself: the cases check when the usage text is shown and as what kind,
// not its wording.
const std::string kUsage = usageText();

// Every message and exit code of the entry, for both kinds of start.
TEST(Run, RolesMessagesAndExitCodes) {
  // Some case lambdas capture this by reference, so it has to stay alive until the loop has called
  // them.
  const base::Error failed("access is denied");
  auto none = [](fakeRoles&) {};
  const Case cases[] = {
      {"help", {"-h"}, none, 0, {"isService", "initLang", "info: " + kUsage}},
      {"undefined flag",
       {"-bogus"},
       none,
       2,
       {"isService", "initLang",
        "error: flag provided but not defined: -bogus\n\nflag provided but not defined: -bogus\n" +
            kUsage}},
      {"leftover words, before any elevation check",
       {"-install-service", "extra"},
       [](fakeRoles& r) { r.isElevated = false; },
       2,
       {"isService", "initLang", "error: unexpected arguments: [extra]\n\n"}},
      {"exclusive role flags",
       {"-install-service", "-uninstall-service"},
       [](fakeRoles& r) { r.isElevated = false; },
       2,
       {"isService", "initLang",
        "error: -service, -install-service, -update-service and -uninstall-service exclude "
        "each other\n\n"}},
      {"profiling address not on loopback",
       {"-pprof", "192.0.2.1:6060"},
       none,
       2,
       {"isService", "initLang",
        "error: -pprof: pprof address \"192.0.2.1:6060\": not a loopback address\n\n"}},
      {"-service typed by a user",
       {"-service"},
       none,
       2,
       {"isService", "initLang",
        "error: -service is for the service manager; install the service with "
        "-install-service"}},
      {"the app with its window", {}, none, 0, {"isService", "initLang", "runApp window"}},
      {"the app in the notification area, its exit code passed on",
       {"-tray"},
       [](fakeRoles& r) { r.appCode = 1; },
       1,
       {"isService", "initLang", "runApp tray"}},
      {"the app with the profiling endpoint",
       {"-pprof=127.0.0.1:6060"},
       none,
       0,
       {"isService", "initLang", "startPprof 127.0.0.1:6060", "runApp window", "stopPprof"}},
      {"the profiling endpoint fails in the app",
       {"-pprof=127.0.0.1:6060"},
       [&](fakeRoles& r) { r.pprofErr = base::Error("pprof: address already in use"); },
       1,
       {"isService", "initLang", "startPprof 127.0.0.1:6060",
        "error: pprof: address already in use"}},
      {"a service command without elevation",
       {"-install-service"},
       [](fakeRoles& r) { r.isElevated = false; },
       1,
       {"isService", "initLang", "elevated",
        "error: installing, updating or removing the service needs an elevated (Administrator) "
        "prompt"}},
      {"install",
       {"-install-service", "-dir", "C:\\d", "-v", "-pprof", "localhost:1", "-user", "S-1-5-21-7"},
       none,
       0,
       {"isService", "initLang", "elevated",
        "install dir=C:\\d user=S-1-5-21-7 v=1 pprof=localhost:1",
        "info: The Vesperlin service is installed and running."}},
      {"install, quiet",
       {"-install-service", "-quiet"},
       none,
       0,
       {"isService", "initLang", "elevated", "install dir= user= v=0 pprof="}},
      {"update",
       {"--update-service"},
       none,
       0,
       {"isService", "initLang", "elevated", "update",
        "info: The Vesperlin service runs this version now."}},
      {"uninstall",
       {"-uninstall-service"},
       none,
       0,
       {"isService", "initLang", "elevated", "uninstall",
        "info: The Vesperlin service is removed. The configurations are kept."}},
      {"a failing command, even with -quiet",
       {"-uninstall-service", "-quiet"},
       [&](fakeRoles& r) { r.commandErr = failed; },
       1,
       {"isService", "initLang", "elevated", "uninstall", "error: access is denied"}},
      {"translated success and elevation texts",
       {"-update-service"},
       [](fakeRoles& r) {
         // run() reaches the elevation check after initLang has applied this language, so the
         // refusal has to match the catalog entry under the English key.
         r.lang = "zh-Hans";
         r.isElevated = false;
       },
       1,
       {"isService", "initLang", "elevated",
        "error: " + i18n::Catalog("zh-Hans")->at("installing, updating or removing the service "
                                                 "needs an elevated (Administrator) prompt")}},
      // Started by the service manager: nothing is shown, ever.
      {"the service",
       {"-service", "-dir", "D", "-v"},
       [](fakeRoles& r) { r.service = true; },
       0,
       {"isService", "runService dir=D v=1 pprof="}},
      {"the service with the profiling endpoint",
       {"-service", "-pprof", "[::1]:6060"},
       [](fakeRoles& r) { r.service = true; },
       0,
       {"isService", "startPprof [::1]:6060", "runService dir= v=0 pprof=[::1]:6060", "stopPprof"}},
      {"the service's profiling endpoint fails",
       {"-service", "-pprof", "[::1]:6060"},
       [](fakeRoles& r) {
         // With isService true the expected log holds no say entry, so a failed endpoint is
         // visible only as exit code 1, and runService is not reached.
         r.service = true;
         r.pprofErr = base::Error("pprof: in use");
       },
       1,
       {"isService", "startPprof [::1]:6060"}},
      {"the service runner fails to start",
       {"-service"},
       [&](fakeRoles& r) {
         // A runner that fails gives 1, while bad flags in a service start give 2.
         r.service = true;
         r.serviceErr = failed;
       },
       1,
       {"isService", "runService dir= v=0 pprof="}},
      {"the service without -service",
       {"-dir", "D"},
       [](fakeRoles& r) { r.service = true; },
       2,
       {"isService"}},
      {"the service with a flag error",
       {"-service", "-bogus"},
       [](fakeRoles& r) { r.service = true; },
       2,
       {"isService"}},
      {"the service with a help request",
       {"-service", "-h"},
       [](fakeRoles& r) { r.service = true; },
       2,
       {"isService"}},
  };
  for (const Case& c : cases) {
    fakeRoles r;
    c.setup(r);
    EXPECT_EQ(run(r, c.args), c.code) << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
    i18n::Set("en");
  }
}

}  // namespace
}  // namespace app
