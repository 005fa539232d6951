// The Windows program's roles: the service under the service manager and
// the service commands through winsvc. The app's window is not in this
// build yet: it says so.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "app/roles.h"
#include "app/say.h"
#include "base/utf16.h"
#include "i18n/i18n.h"
#include "pprof/pprof.h"
#include "winsvc/service.h"
#include "winsvc/token.h"
#include "winsvc/winsvc.h"

namespace app {

namespace {

// The user's preferred UI languages ("en-US", ...), most preferred first.
// Resolved at run time: not every system exports it.
std::vector<std::string> preferredLanguages() {
  using fn = BOOL(WINAPI*)(DWORD, PULONG, PZZWSTR, PULONG);
  auto get = reinterpret_cast<fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetUserPreferredUILanguages")));
  std::vector<std::string> out;
  ULONG count = 0, size = 0;
  if (!get || !get(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0 || size > 4096) {
    return out;
  }
  std::wstring buf(size, L'\0');
  if (!get(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) return out;
  for (const wchar_t* p = buf.c_str(); *p; p += std::wcslen(p) + 1) {
    out.push_back(base::Narrow(p));
  }
  return out;
}

// The service's options from the flags: the default pipe, no role words.
winsvc::Options serviceOptions(const options& o) {
  winsvc::Options s;
  s.Dir = o.dir;
  s.Verbose = o.verbose;
  s.Pprof = o.pprof;
  return s;
}

class windowsRoles final : public roles {
 public:
  bool isService() override { return winsvc::IsService(); }
  void initLang() override { i18n::Init(preferredLanguages()); }
  void say(std::string_view text, bool isError) override {
    app::say(platformSayOps(), text, isError);
  }
  bool elevated() override { return winsvc::Elevated(); }
  // Admits -user, or the user that owns this process.
  base::Result<void> install(const options& o) override {
    std::string user = o.user;
    if (user.empty()) {
      auto sid = winsvc::CurrentUserSID();
      if (!sid) return base::Fail(sid.error());
      user = *sid;
    }
    return winsvc::Install(*winsvc::PlatformSystem(), user, serviceOptions(o));
  }
  base::Result<void> update(const options&) override {
    return winsvc::Update(*winsvc::PlatformSystem(), {});
  }
  base::Result<void> uninstall(const options&) override {
    return winsvc::Uninstall(*winsvc::PlatformSystem());
  }
  int runApp(const options&) override {
    say("the Vesperlin window is not in this build", true);
    return kExitFailed;
  }
  base::Result<void> runService(const options& o) override {
    return winsvc::Run(serviceOptions(o));
  }
  base::Result<std::function<void()>> startPprof(std::string_view addr) override {
    auto p = pprof::Start(addr);
    if (!p) return base::Fail(p.error());
    return p->Close;
  }
};

}  // namespace

std::vector<std::string> commandArgs(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!argv) return args;
  for (int i = 1; i < n; ++i) args.push_back(base::Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::unique_ptr<roles> platformRoles(const std::vector<std::string>&) {
  return std::make_unique<windowsRoles>();
}

}  // namespace app
