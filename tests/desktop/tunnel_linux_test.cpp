// A whole tunnel through the Linux host: the engine made by NewEngine from a
// tunnel file dials the test server on the loopback of a network namespace
// of the test's own, sets up its TUN device and routes, and carries a ping
// from the namespace to the server, which answers it; stopping the engine
// takes the device and routes away.
#ifdef __linux__

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connectip-server/server.h"
#include "desktop/host.h"
#include "packet/packet.h"
#include "support/addrs.h"
#include "support/netns.h"
#include "testca/testca.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testaddrs::A;

// Sends one echo request to `to` from a raw socket and waits up to 5 s for
// the reply; true when it came.
bool ping(const netip::Addr& to) {
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) return false;
  const std::uint8_t req[] = {8, 0, 0xf7, 0xf5, 0, 7, 0, 3};  // checksummed echo request
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  auto b = to.As4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  bool ok =
      sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == sizeof req;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (ok && std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[1500];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    auto m = packet::ICMP(std::span(buf, n > 0 ? n : 0));
    if (m && m->Src == to && m->Message[0] == 0 && m->Message[7] == 3) {
      close(s);
      return true;
    }
  }
  close(s);
  return false;
}

class TunnelLinux : public ::testing::TestWithParam<const char*> {};

TEST_P(TunnelLinux, PingCrossesTheTunnel) {
  // The machine's own resolver must never hear of links in this namespace.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vesperlin-test-bus", 1);
  const std::string transport = GetParam();
  std::string why = netns::Run([&] {
    auto ca = testca::Authority::New();
    ASSERT_TRUE(ca);
    std::string dir = (std::filesystem::temp_directory_path() / "vl-tunnel-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    auto leaf = ca->IssueLocalhost();
    ASSERT_TRUE(leaf);
    ASSERT_TRUE(ca->WriteFiles(dir, *leaf));

    connectipserver::Options o;
    o.Certificate = *leaf->ServerCredentials();
    o.Client = "alice";
    o.Password = "secret";
    o.Initial.Addresses = {{{1, *netip::Prefix::Parse("100.64.0.2/32")}}};
    o.Initial.Routes = {{{A("10.99.0.0"), A("10.99.255.255"), 0}}};
    auto server = connectipserver::Server::Start(std::move(o));
    ASSERT_TRUE(server) << server.error().Message();

    auto cfg = conf::Parse("[Interface]\nBindInterface = lo\n[Server]\nURL = " + (*server)->URL() +
                           "\nClient = alice\nPassword = secret\nCA = " + dir +
                           "/ca.pem\nTransport = " + transport + "\n");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->Name = "vltest";
    auto e = NewEngine(*cfg, "", true, slog::Discard());
    ASSERT_TRUE(e) << e.error().Message();
    engine::Engine& eng = **e;

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto [updates, unsubscribe] = eng.Subscribe();
    std::thread run([&, c = ctx] { (void)eng.Run(c); });
    auto [wait, stopWaiting] = base::WithTimeout(base::Context::Background(), 15s);
    engine::Status st;
    while (auto s = updates.Take(wait)) {
      st = *s;
      if (st.State == engine::State::kConnected) break;
    }
    stopWaiting();
    EXPECT_EQ(st.State, engine::State::kConnected) << st.LastError;
    EXPECT_EQ(st.Device, "vltest");
    EXPECT_EQ(st.Interface, "lo");
    EXPECT_THAT(netns::Sh("ip route show dev vltest"), HasSubstr("10.99.0.0/16"));

    EXPECT_TRUE(ping(A("10.99.0.1")));
    EXPECT_GE((*server)->PacketsIn(), 1u);

    cancel();
    run.join();
    unsubscribe();
    EXPECT_THAT(netns::Sh("ip link show"), Not(HasSubstr("vltest")));
    EXPECT_THAT(netns::Sh("ip route show"), Not(HasSubstr("10.99.0.0")));
    (*server)->Close();
    std::filesystem::remove_all(dir);
  });
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!why.empty()) GTEST_SKIP() << why;
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelLinux, ::testing::Values("h1", "h2", "h3", "auto"));

}  // namespace
}  // namespace desktop

#endif  // __linux__
