// A whole tunnel through the Windows host: the engine made by NewEngine from
// a tunnel file dials the test server on the loopback, and its host opens the
// Windows TUN device over a stand-in adapter library loaded from memory (the
// real one needs its driver). The routing table is a fake, since Wine has no
// route setters. The test plays the system on the adapter's side: an echo
// request handed to the adapter reaches the server, and its answer comes
// back out of the adapter.
#ifdef _WIN32

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string_view>
#include <vector>

#include "desktop/fake_sys.h"
#include "desktop/host.h"
#include "engine/running.h"
#include "packet/packet.h"
#include "slog/recorder.h"
#include "support/addrs.h"
#include "support/testserver.h"
#include "support/wait.h"
#include "tun/device_windows.h"
#include "wintun/wintun.h"

namespace fakewintun {
const std::map<std::string_view, std::string_view>& embeddedFiles();
}

namespace desktop {
namespace {

using testaddrs::A;
using testaddrs::P;
using ::testing::Contains;
using ::testing::StartsWith;

std::shared_ptr<wintun::Library> fakeLibrary() {
  static auto lib = [] {
    std::string_view b = fakewintun::embeddedFiles().at("fakewintun.dll");
    return wintun::LoadFromImage(std::vector<std::uint8_t>(b.begin(), b.end()));
  }();
  EXPECT_TRUE(lib.has_value()) << lib.error().Message();
  return lib.value_or(nullptr);
}

template <class F>
F* fakeProc(std::string_view name) {
  auto p = wintun::ProcAddress(*fakeLibrary(), name);
  EXPECT_TRUE(p.has_value()) << name;
  return reinterpret_cast<F*>(p.value_or(nullptr));
}

TEST(TunnelWindows, PacketsThroughTheAdapterReachTheServerAndComeBack) {
  ASSERT_NE(fakeLibrary(), nullptr);
  auto servers = testserver::Servers::New();
  ASSERT_TRUE(servers) << servers.error().Message();
  connectipserver::Options o;
  o.Initial.Addresses = {{{1, P("100.64.0.2/32")}}};
  o.Initial.Routes = {{{A("10.99.0.0"), A("10.99.255.255"), 0}}};
  auto server = servers->Start(std::move(o));
  ASSERT_TRUE(server) << server.error().Message();

  auto cfg = conf::Parse("[Interface]\nQueues = 2\n[Server]\nURL = " + (*server)->URL() +
                         "\nClient = alice\nPassword = secret\nTransport = h2\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  cfg->Name = "office";
  auto rec = std::make_shared<slog::Recorder>();
  auto made = NewEngine(*cfg, "", true, slog::Logger(rec));
  ASSERT_TRUE(made) << made.error().Message();
  engine::Engine& e = **made;
  EXPECT_EQ(rec->Find("Queues: this platform's TUN devices have one queue; using 1").size(), 1u);

  // The host NewEngine made, over the real device and a fake routing table.
  auto* given = dynamic_cast<Host*>(e.Host.get());
  ASSERT_NE(given, nullptr);
  auto sys = std::make_shared<fakeSys>();
  sys->gateways["eth0"] = A("192.168.1.1");
  sys->opener = [](std::string_view name) { return tun::OpenWintun(fakeLibrary(), name); };
  auto host = std::make_shared<Host>(sys);
  host->Name = given->Name;
  host->Queues = given->Queues;
  host->Interface = given->Interface;
  host->Mark = given->Mark;
  host->Logger = given->Logger;
  e.Host = host;
  servers->Aim(e.Dialer, **server);  // trusts the test's CA

  fakeProc<void(BOOL)>("FakeWintunSetLoopback")(FALSE);
  {
    enginetest::Running run(e);
    auto st = enginetest::WaitStatus(
        e, [](const engine::Status& s) { return s.State == engine::State::kConnected; });
    ASSERT_TRUE(st) << e.Status().LastError;
    EXPECT_EQ(st->Device, "office");
    EXPECT_EQ(st->Interface, "eth0");
    EXPECT_EQ(fakeProc<int()>("FakeWintunOpenAdapters")(), 1);

    const auto ping = packet::EchoRequest(A("100.64.0.2"), A("10.99.0.1"), 0x1234, 7,
                                          std::vector<std::uint8_t>(8, 0xab));
    ASSERT_TRUE(
        fakeProc<BOOL(const BYTE*, DWORD)>("FakeWintunInject")(ping.data(), DWORD(ping.size())));
    std::vector<std::uint8_t> reply(2000);
    DWORD n = 0;
    auto take = fakeProc<DWORD(BYTE*, DWORD)>("FakeWintunTakeSent");
    ASSERT_TRUE(testwait::Eventually([&] {
      n = take(reply.data(), DWORD(reply.size()));
      return n > 0;
    })) << "no answer came out of the adapter";
    reply.resize(n);
    auto m = packet::ICMP(reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Src, A("10.99.0.1"));
    EXPECT_EQ(m->Dst, A("100.64.0.2"));
    EXPECT_EQ(m->Message[0], 0);  // echo reply
    EXPECT_EQ(m->Message[7], 7);
    EXPECT_EQ((*server)->PacketsIn(), 1u);

    auto r = run.Stop();
    ASSERT_TRUE(r);
  }
  fakeProc<void(BOOL)>("FakeWintunSetLoopback")(TRUE);
  // The adapter is gone with its routes; the route to the server is taken
  // back.
  EXPECT_EQ(fakeProc<int()>("FakeWintunOpenAdapters")(), 0);
  EXPECT_THAT(sys->calls, Contains("AddRoute office 10.99.0.0/16"));
  EXPECT_THAT(sys->calls, Contains("Bind eth0"));
  EXPECT_THAT(sys->calls, Contains(StartsWith("DeleteHostRoute ")));
  (*server)->Close();
}

// The system's own sys opens the device through the adapter library the
// build embeds; this one embeds none, and the host's error says so.
TEST(TunnelWindows, TheSystemsDeviceNeedsTheAdapterLibrary) {
  const netip::Prefix addrs[] = {P("100.64.0.2/32")};
  auto dev = osSys()->OpenDevice("office", 1, 1280, addrs);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(),
            "creating TUN device office: wintun: loading the embedded wintun.dll: this build has "
            "no adapter library (configure with -DVESPERLIN_WINTUN_DLL=PATH)");
}

}  // namespace
}  // namespace desktop

#endif  // _WIN32
