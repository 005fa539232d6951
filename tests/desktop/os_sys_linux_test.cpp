// The host over the real Linux layer, inside a network namespace the test
// makes: a TUN device "phys0" with a default route stands in for the
// physical interface; `ip` reads back what the host did.
#ifdef __linux__

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/host.h"
#include "ifconfig/ifconfig.h"
#include "slog/recorder.h"
#include "support/addrs.h"
#include "support/netns.h"

namespace desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testaddrs::A;
using testaddrs::P;

TEST(OSSysLinux, HostConfiguresProtectsRepairsAndCloses) {
  // The machine's own resolver must never hear of links in this namespace.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vesperlin-test-bus", 1);
  std::string why = netns::Run([] {
    int phys = netns::MakeTun("phys0");
    ASSERT_GE(phys, 0);
    ASSERT_EQ(netns::Sh("ip addr add 198.18.0.2/24 dev phys0"), "");
    ASSERT_EQ(netns::Sh("ip route add default via 198.18.0.1 dev phys0"), "");

    auto rec = std::make_shared<slog::Recorder>();
    Host host(osSys());
    host.Name = "vltest";
    host.Mark = 0x1c0;
    host.Logger = slog::Logger(rec);
    engine::Settings s;
    // Addresses of wide subnets: only the routes below go into the tunnel.
    s.Addresses = {P("100.64.0.2/10"), P("fd00:64::2/32")};
    s.Routes = {P("10.0.0.0/8"), P("2001:db8:99::/48")};
    s.MTU = 1400;
    s.Resolver.Servers = {sysdns::Server{A("10.0.0.53"), sysdns::Proto::kDNS, 0, "", ""}};
    s.Resolver.Domains = {""};
    base::Context ctx;
    auto dev = host.Configure(ctx, s);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ((*dev)->Name(), "vltest");
    std::string link = netns::Sh("ip addr show dev vltest");
    EXPECT_THAT(link, HasSubstr("mtu 1400"));
    EXPECT_THAT(link, HasSubstr("inet 100.64.0.2/10"));
    EXPECT_THAT(link, HasSubstr("inet6 fd00:64::2/32"));
    EXPECT_EQ(netns::Sh("ip route show dev vltest"), "10.0.0.0/8 proto static scope link \n");
    std::string routes6 = netns::Sh("ip -6 route show dev vltest");
    EXPECT_THAT(routes6, HasSubstr("2001:db8:99::/48"));
    EXPECT_THAT(routes6, Not(HasSubstr("fd00:64::/32")));
    EXPECT_EQ(rec->Find("DNS server skipped: this system cannot use it from here").size(), 1u);

    auto p = host.Protect(ctx, A("203.0.113.7"));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Interface, "phys0");
    EXPECT_THAT(netns::Sh("ip route show 203.0.113.7"), HasSubstr("via 198.18.0.1 dev phys0"));
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(p->Control("udp4", netip::AddrPort(A("203.0.113.7"), 443), sock));
    char bound[IFNAMSIZ] = {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, bound, &len), 0);
    EXPECT_STREQ(bound, "phys0");
    std::uint32_t mark = 0;
    len = sizeof mark;
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_MARK, &mark, &len), 0);
    EXPECT_EQ(mark, 0x1c0u);
    close(sock);

    // A server on phys0's own subnet needs no route; the earlier one goes.
    ASSERT_TRUE(host.Protect(ctx, A("198.18.0.77")));
    EXPECT_EQ(netns::Sh("ip route show 203.0.113.7"), "");
    ASSERT_TRUE(host.Protect(ctx, A("203.0.113.7")));

    // Someone removes a tunnel route and the server's route: the repair puts
    // both back.
    netns::Sh("ip route del 10.0.0.0/8 dev vltest");
    netns::Sh("ip route del 203.0.113.7");
    host.Repair(ctx, {});
    EXPECT_THAT(netns::Sh("ip route show dev vltest"), HasSubstr("10.0.0.0/8"));
    EXPECT_THAT(netns::Sh("ip route show 203.0.113.7"), HasSubstr("via 198.18.0.1 dev phys0"));
    EXPECT_EQ(rec->Find("route put back").size(), 1u);
    EXPECT_EQ(rec->Find("route to the server put back").size(), 1u);

    ASSERT_TRUE(host.Close());
    EXPECT_THAT(netns::Sh("ip link show"), Not(HasSubstr("vltest")));
    EXPECT_EQ(netns::Sh("ip route show 203.0.113.7"), "");
    EXPECT_THAT(netns::Sh("ip route show"), Not(HasSubstr("10.0.0.0/8")));
    close(phys);
  });
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(OSSysLinux, OpenDeviceFailureClosesTheDevice) {
  std::string why = netns::Run([] {
    auto sys = osSys();
    const netip::Prefix addrs[] = {P("100.64.0.2/32")};
    auto bad = sys->OpenDevice("vltest", 1, 10, addrs);  // an MTU the kernel refuses
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Message(), HasSubstr("ifconfig: set MTU on vltest: "));
    EXPECT_THAT(netns::Sh("ip link show"), Not(HasSubstr("vltest")));

    auto dup = netns::MakeTun("vltest");
    ASSERT_GE(dup, 0);
    auto busy = sys->OpenDevice("vltest", 1, 1400, addrs);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().Message(),
              "creating TUN device vltest: creating vltest: device or resource busy");
    close(dup);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace desktop

#endif  // __linux__
