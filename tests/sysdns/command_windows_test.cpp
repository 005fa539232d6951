// The command runner and the system side of applying DNS, for real under
// Wine: a child program started without a shell, its output and exit code,
// its limits; the adapter lookups Wine has, and the clear failure of the
// DNS and metric setters it lacks.
#ifdef _WIN32

#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
#include <ws2tcpip.h>
// After windows.h:
#include <gtest/gtest.h>
#include <iphlpapi.h>

#include <string>

#include "base/oserror.h"
#include "base/utf16.h"
#include "sysdns/command.h"

namespace sysdns {
namespace {

std::string child() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  dir.erase(dir.find_last_of(L"\\/") + 1);
  return base::Narrow(dir + L"sysdns_child.exe");
}

TEST(RunProgram, ArgumentsComeThroughUnchanged) {
  const Command args{"child",         "args",    "server=192.0.2.1", "",        "a b", "q\"uote",
                     "back\\slash\\", "x\\\" y", "&|<>^%PATH%",      "\xc3\xa9"};
  auto r = RunProgram(child(), args);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exitCode, 0u);
  std::string want;
  for (std::size_t i = 2; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  // The C runtime of the child writes text mode line ends.
  std::string got = r->output;
  std::erase(got, '\r');
  EXPECT_EQ(got, want);
}

TEST(RunProgram, ExitCodeAndBothStreams) {
  auto r = RunProgram(child(), {"child", "exit", "3"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exitCode, 3u);
  EXPECT_NE(r->output.find("out"), std::string::npos);
  EXPECT_NE(r->output.find("err"), std::string::npos);
}

TEST(RunProgram, Limits) {
  auto flood = RunProgram(child(), {"child", "flood"}, {std::chrono::seconds(60), 100000});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().Message(), "child: more than 100000 bytes of output");

  auto hang = RunProgram(child(), {"child", "hang"}, {std::chrono::milliseconds(300), 1000});
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().Message(), "child: still running after 300 ms");

  auto missing = RunProgram("C:\\no\\such\\program.exe", {"program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("program: CreateProcess: ", 0), 0u)
      << missing.error().Message();
}

// The first adapter the system lists, by its alias.
std::string someAdapter() {
  ULONG size = 0;
  ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  std::string buf(size, '\0');
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  if (size == 0 || ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) != NO_ERROR)
    return {};
  return base::Narrow(list->FriendlyName);
}

TEST(SystemWindows, WhatWineHas) {
  auto sys = NewSystemWindows();
  auto gone = sys->Find("no such adapter");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message().rfind("the GUID of no such adapter: ", 0), 0u)
      << gone.error().Message();

  const std::string name = someAdapter();
  ASSERT_FALSE(name.empty());
  auto a = sys->Find(name);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_NE(a->luid, 0u);
  EXPECT_NE(a->index, 0u);
  EXPECT_EQ(a->guid.size(), 16u);

  // Wine lacks these: a clear failure, not the end of the process.
  const std::string notFound =
      base::SystemError(std::error_code(ERROR_PROC_NOT_FOUND, std::system_category())).Message();
  auto dns = sys->SetDNS(*a, false, "192.0.2.1", "");
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().Message(), notFound);
  ASSERT_TRUE(dns.error().As<base::OSError>());
  EXPECT_EQ(dns.error().As<base::OSError>()->code, ERROR_PROC_NOT_FOUND);
  auto metric = sys->SetMetric(name, *a, 1);
  ASSERT_FALSE(metric);
  EXPECT_EQ(metric.error().Message(),
            "ifconfig: set metric on " + name + ": SetIpInterfaceEntry: " + notFound);

  // Only netsh from the system directory runs.
  auto other = sys->Run({"cmd", "/c", "echo"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "only netsh is run to apply DNS");
  auto netsh = sys->Run(ListServersCommand(false, a->index));
  ASSERT_TRUE(netsh) << netsh.error().Message();

  // The whole of Apply over the real system: the missing setter is the
  // failure it reports.
  Config cfg{{Server{*netip::Addr::Parse("192.0.2.1"), Proto::kDNS, 0, "", ""}}, {""}, {}};
  Applied applied = Apply(name, cfg);
  EXPECT_TRUE(applied.Skipped.empty());
  ASSERT_TRUE(applied.Err);
  EXPECT_EQ(applied.Err->Message(), "SetInterfaceDnsSettings: " + notFound);

  // Reverting an adapter that is gone is a success.
  EXPECT_TRUE(Revert("no such adapter"));
}

}  // namespace
}  // namespace sysdns

#endif  // _WIN32
