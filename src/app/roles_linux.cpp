// The Linux program: the service role (started with -service by systemd,
// tests and scripts) and nothing else. There is no service manager to ask,
// so a command line that asks for the service is the service; the app and
// the service commands are not in this build.
#include <cstdio>

#include "app/flags.h"
#include "app/roles.h"
#include "app/say.h"
#include "app/service.h"
#include "i18n/i18n.h"
#include "pprof/pprof.h"

namespace app {

namespace {

const base::Error kNoServiceCommands(
    "the service commands are not in this build: on Linux systemd runs the service "
    "(dist/vesperlin.service)");

class linuxRoles final : public roles {
 public:
  explicit linuxRoles(const std::vector<std::string>& args) {
    auto o = parseFlags(args, nullptr);
    service_ = o && o->service;
  }

  bool isService() override { return service_; }
  void initLang() override { i18n::Init(i18n::EnvironmentLanguages()); }
  void say(std::string_view text, bool isError) override {
    app::say(platformSayOps(), text, isError);
  }
  // There is no elevation to ask for; the commands below say what they are.
  bool elevated() override { return true; }
  base::Result<void> install(const options&) override { return base::Fail(kNoServiceCommands); }
  base::Result<void> update(const options&) override { return base::Fail(kNoServiceCommands); }
  base::Result<void> uninstall(const options&) override { return base::Fail(kNoServiceCommands); }
  int runApp(const options&) override {
    say("the Vesperlin app is not in this build; run the service with -service", true);
    return kExitFailed;
  }
  base::Result<void> runService(const options& o) override { return app::runService(o); }
  base::Result<std::function<void()>> startPprof(std::string_view addr) override {
    auto p = pprof::Start(addr);
    if (!p) {
      std::fprintf(stderr, "vesperlin: %s\n", p.error().Message().c_str());
      return base::Fail(p.error());
    }
    return p->Close;
  }

 private:
  bool service_ = false;
};

}  // namespace

std::vector<std::string> commandArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::unique_ptr<roles> platformRoles(const std::vector<std::string>& args) {
  return std::make_unique<linuxRoles>(args);
}

}  // namespace app
