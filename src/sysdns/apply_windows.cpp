// The tunnel's DNS on a Windows adapter through the IP helper functions and
// netsh. SetInterfaceDnsSettings and the interface-row functions are looked
// up at run time: older systems lack the first, and a static import of a
// function the system lacks would end the process at its first call.
#include <winsock2.h>
// After winsock2.h (the IP helper's row types need ws2ipdef.h first):
#include <windows.h>
#include <ws2tcpip.h>
// After windows.h:
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

#include "base/fmt.h"
#include "base/oserror.h"
#include "base/utf16.h"
#include "ifconfig/ifconfig.h"
#include "sysdns/apply.h"
#include "sysdns/command.h"
#include "sysdns/windns.h"

namespace sysdns {

namespace {

base::Error osError(DWORD code) {
  return base::SystemError(std::error_code(static_cast<int>(code), std::system_category()));
}

// The interface DNS settings structure, version 1.
struct dnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG64 kSettingIPv6 = 0x1;
constexpr ULONG64 kSettingNameServer = 0x2;
constexpr ULONG64 kSettingSearchList = 0x4;

FARPROC iphlpapi(const char* name) {
  HMODULE m = ::GetModuleHandleW(L"iphlpapi.dll");
  if (!m) m = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? ::GetProcAddress(m, name) : nullptr;
}

template <class Fn>
base::Result<Fn> resolve(const char* name) {
  FARPROC p = iphlpapi(name);
  if (!p) return base::Fail(osError(ERROR_PROC_NOT_FOUND));
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

std::wstring systemProgram(std::wstring_view exe) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\" + std::wstring(exe);
}

class osWindows final : public windowsSys {
 public:
  base::Result<adapterID> Find(std::string_view iface) override {
    NET_LUID luid{};
    adapterID a;
    GUID guid{};
    DWORD err = ::ConvertInterfaceAliasToLuid(base::Widen(iface).c_str(), &luid);
    if (err == NO_ERROR) err = ::ConvertInterfaceLuidToGuid(&luid, &guid);
    NET_IFINDEX index = 0;
    if (err == NO_ERROR) err = ::ConvertInterfaceLuidToIndex(&luid, &index);
    if (err != NO_ERROR) return base::Fail(base::Errorf("the GUID of %s: %w", iface, osError(err)));
    a.luid = luid.Value;
    a.index = index;
    a.guid.assign(reinterpret_cast<const char*>(&guid), sizeof(guid));
    return a;
  }

  base::Result<void> SetDNS(const adapterID& a, bool ipv6, std::string_view servers,
                            std::string_view search) override {
    using setFn = DWORD(WINAPI*)(GUID, const dnsInterfaceSettings*);
    auto set = resolve<setFn>("SetInterfaceDnsSettings");
    if (!set) return base::Fail(set.error());
    std::wstring ns = base::Widen(servers), sl = base::Widen(search);
    dnsInterfaceSettings s{};
    s.Version = 1;
    s.Flags = kSettingNameServer | (ipv6 ? kSettingIPv6 : kSettingSearchList);
    s.NameServer = ns.data();
    if (!ipv6) s.SearchList = sl.data();
    GUID guid{};
    std::memcpy(&guid, a.guid.data(), std::min(a.guid.size(), sizeof(guid)));
    if (DWORD err = (*set)(guid, &s); err != NO_ERROR) return base::Fail(osError(err));
    return base::Ok();
  }

  base::Result<void> SetMetric(std::string_view iface, const adapterID&,
                               std::uint32_t metric) override {
    return ifconfig::SetMetric(iface, metric);
  }

  base::Result<commandResult> Run(const Command& cmd) override {
    // Only netsh, from the system directory: never a program found on a
    // search path.
    if (cmd.empty() || cmd[0] != "netsh") {
      return base::Fail(base::Error("only netsh is run to apply DNS"));
    }
    const std::wstring path = systemProgram(L"netsh.exe");
    if (path.empty()) return base::Fail(base::Error("netsh: no system directory"));
    return RunProgram(base::Narrow(path), cmd);
  }
};

}  // namespace

std::unique_ptr<windowsSys> NewSystemWindows() {
  return std::make_unique<osWindows>();
}

Applied Apply(std::string_view iface, const Config& cfg) {
  osWindows sys;
  return ApplyWindows(sys, iface, cfg);
}

base::Result<void> Revert(std::string_view iface) {
  osWindows sys;
  return RevertWindows(sys, iface);
}

}  // namespace sysdns
