// The routing-table operations against a real kernel, inside a network
// namespace each test makes for itself. Two TUN devices stand in for the
// physical interface ("phys0") and the tunnel ("vpn0"); `ip` reads back what
// the code did.
#ifdef __linux__

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ifconfig/ifconfig.h"
#include "support/addrs.h"
#include "support/netns.h"

namespace ifconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testaddrs::A;
using testaddrs::P;

// Runs the body with phys0 (198.18.0.2/24, 2001:db8:1::2/64) and vpn0 (no
// addresses) up in a fresh namespace.
void withLinks(const std::function<void()>& body) {
  // Run returns an empty string once the body has run, otherwise the reason it could not; that
  // reason becomes the skip message below.
  std::string why = netns::Run([&] {
    // The descriptors are kept until the body is done, because a TUN device that is not persistent
    // disappears when its descriptor is closed.
    int phys = netns::MakeTun("phys0");
    int vpn = netns::MakeTun("vpn0");
    ASSERT_GE(phys, 0);
    ASSERT_GE(vpn, 0);
    // Configured as the system configures an interface: with the routes
    // for its subnets.
    ASSERT_EQ(netns::Sh("ip addr add 198.18.0.2/24 dev phys0"), "");
    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative for a while.
    ASSERT_EQ(netns::Sh("ip addr add 2001:db8:1::2/64 dev phys0 nodad"), "");
    // A failed ASSERT inside the body returns from the body only, so the descriptors are still
    // closed.
    body();
    close(vpn);
    close(phys);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(IfconfigLinux, DefaultGatewayTakesTheLowestMetric) {
  withLinks([] {
    netns::Sh("ip route add default via 198.18.0.1 dev phys0 metric 25");
    netns::Sh("ip route add default via 198.18.0.9 dev phys0 metric 5");
    netns::Sh("ip -6 route add default via fe80::1 dev phys0 metric 7");
    auto gw = DefaultGateway(false, "phys0");
    ASSERT_TRUE(gw) << gw.error().Message();
    EXPECT_EQ(*gw, A("198.18.0.9"));
    auto gw6 = DefaultGateway(true, "phys0");
    ASSERT_TRUE(gw6) << gw6.error().Message();
    // A link-local gateway means nothing without its interface, so the result carries the zone.
    EXPECT_EQ(gw6->String(), "fe80::1%phys0");

    // vpn0 exists but has no default route. The error names the interface and can still be
    // recognized as kNoDefaultRoute through the added text; an interface that does not exist gives
    // a different error.
    auto none = DefaultGateway(false, "vpn0");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(),
              "ifconfig: default gateway on vpn0: ifconfig: no default route");
    EXPECT_TRUE(none.error().Is(kNoDefaultRoute));
    auto missing = DefaultGateway(false, "nosuch0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "ifconfig: default gateway on nosuch0: no such device");
  });
}

TEST(IfconfigLinux, DefaultInterfaceSkipsTheAvoidedAndTheDown) {
  withLinks([] {
    netns::Sh("ip route add default via 198.18.0.1 dev phys0 metric 100");
    // Metric 1 beats 100, so phys0 can be the answer only because vpn0 is avoided; with an empty
    // name, which avoids nothing, vpn0 wins.
    netns::Sh("ip route add default dev vpn0 metric 1");
    auto r = DefaultInterface(false, "vpn0");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "phys0");
    auto any = DefaultInterface(false, "");
    ASSERT_TRUE(any);
    EXPECT_EQ(*any, "vpn0");

    // Linux drops the IPv4 routes of an interface that goes down, so with vpn0 avoided no default
    // route is left.
    ASSERT_TRUE(netns::SetUp("phys0", false));
    auto down = DefaultInterface(false, "vpn0");
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().Is(kNoDefaultRoute));
    EXPECT_EQ(down.error().Message(), "ifconfig: no default route");
  });
}

TEST(IfconfigLinux, OnLinkRoutesAreIdempotent) {
  withLinks([] {
    // The /0 makes sure a default route goes through the same calls as any other prefix.
    for (const char* p : {"10.0.0.0/8", "2001:db8:99::/48", "0.0.0.0/0"}) {
      SCOPED_TRACE(p);
      ASSERT_TRUE(AddRoute("vpn0", P(p)));
      EXPECT_TRUE(AddRoute("vpn0", P(p)));  // already there
    }
    EXPECT_THAT(netns::Sh("ip route show dev vpn0"), HasSubstr("10.0.0.0/8"));
    EXPECT_THAT(netns::Sh("ip route show dev vpn0"), HasSubstr("default"));
    EXPECT_THAT(netns::Sh("ip -6 route show dev vpn0"), HasSubstr("2001:db8:99::/48"));

    auto names = RouteInterfaces(P("10.0.0.0/8"));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"vpn0"}));

    for (const char* p : {"10.0.0.0/8", "2001:db8:99::/48", "0.0.0.0/0"}) {
      SCOPED_TRACE(p);
      ASSERT_TRUE(DeleteRoute("vpn0", P(p)));
      EXPECT_TRUE(DeleteRoute("vpn0", P(p)));  // already gone
    }
    EXPECT_THAT(netns::Sh("ip route show dev vpn0"), Not(HasSubstr("10.0.0.0/8")));
    EXPECT_THAT(netns::Sh("ip -6 route show dev vpn0"), Not(HasSubstr("2001:db8:99::/48")));

    auto bad = AddRoute("nosuch0", P("10.1.2.3/8"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "ifconfig: add route 10.0.0.0/8 on nosuch0: no such device");
  });
}

TEST(IfconfigLinux, TunnelRoutesComeBeforeThePhysicalOnes) {
  withLinks([] {
    // Without a metric an IPv4 route gets 0, the best there is, so the tunnel's route cannot win
    // by a lower number and has to be placed ahead of this one. An IPv6 route added this way gets
    // 1024.
    netns::Sh("ip route add default via 198.18.0.1 dev phys0");
    netns::Sh("ip -6 route add default via 2001:db8:1::1 dev phys0");
    ASSERT_TRUE(AddRoute("vpn0", P("0.0.0.0/0")));
    ASSERT_TRUE(AddRoute("vpn0", P("::/0")));
    // `ip route get` asks the kernel which route it would pick for a destination, so this tests
    // the decision and not just the presence of the route.
    EXPECT_THAT(netns::Sh("ip route get 203.0.113.5"), HasSubstr("dev vpn0"));
    EXPECT_THAT(netns::Sh("ip -6 route get 2001:db8:77::5"), HasSubstr("dev vpn0"));

    auto both = RouteInterfaces(P("0.0.0.0/0"));
    ASSERT_TRUE(both);
    // The order counts here: the interface whose route is preferred comes first.
    EXPECT_EQ(*both, (std::vector<std::string>{"vpn0", "phys0"}));
  });
}

TEST(IfconfigLinux, HostRouteReplacesOtherGateways) {
  withLinks([] {
    // Linux keeps routes to the same destination side by side when their metrics differ, so adding
    // the new route does not push this one out; AddHostRoute has to remove it.
    netns::Sh("ip route add 203.0.113.7/32 via 198.18.0.9 dev phys0 metric 300");
    ASSERT_TRUE(AddHostRoute(P("203.0.113.7/32"), A("198.18.0.1"), "phys0"));
    ASSERT_TRUE(AddHostRoute(P("203.0.113.7/32"), A("198.18.0.1"), "phys0"));  // again
    EXPECT_THAT(netns::Sh("ip route show 203.0.113.7/32"), Not(HasSubstr("198.18.0.9")));
    ASSERT_TRUE(AddHostRoute(P("203.0.113.7/32"), A("198.18.0.254"), "phys0"));
    std::string routes = netns::Sh("ip route show 203.0.113.7/32");
    EXPECT_THAT(routes, HasSubstr("via 198.18.0.254 dev phys0"));
    EXPECT_THAT(routes, Not(HasSubstr("198.18.0.1 ")));

    netns::Sh("ip -6 route add 2001:db8:5::7/128 via fe80::9 dev phys0 metric 300");
    // The gateway is passed with its zone, while `ip` prints the bare address followed by the
    // device.
    ASSERT_TRUE(AddHostRoute(P("2001:db8:5::7/128"), A("fe80::1%phys0"), "phys0"));
    EXPECT_THAT(netns::Sh("ip -6 route show 2001:db8:5::7/128"), Not(HasSubstr("fe80::9")));
    EXPECT_THAT(netns::Sh("ip -6 route show 2001:db8:5::7/128"),
                HasSubstr("via fe80::1 dev phys0"));

    ASSERT_TRUE(DeleteHostRoute(P("203.0.113.7/32"), A("198.18.0.254"), "phys0"));
    EXPECT_TRUE(DeleteHostRoute(P("203.0.113.7/32"), A("198.18.0.254"), "phys0"));
    EXPECT_EQ(netns::Sh("ip route show 203.0.113.7/32"), "");

    auto wide = AddHostRoute(P("203.0.113.0/24"), A("198.18.0.1"), "phys0");
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().Message(),
              "ifconfig: add host route on phys0: prefix 203.0.113.0/24 is not a single address");
  });
}

// Every 10th prefix of 10.1.0.0/16 and fd00:1::/64 as single addresses, enough
// for several system calls of a batch.
std::vector<Route> manyRoutes(int n) {
  std::vector<Route> out;
  for (int i = 0; i < n; i++) {
    netip::Addr a = i % 2 ? netip::Addr::From4({10, 1, std::uint8_t(i >> 8), std::uint8_t(i)})
                          : *netip::Addr::Parse("fd00:1::" + std::to_string(i));
    // The empty gateway makes the route on-link, and the full bit length (32 or 128) makes it a
    // single address.
    out.push_back({netip::Prefix(a, a.BitLen()), {}, "vpn0"});
  }
  return out;
}

// Lists the failures with their index. An empty string means that every route succeeded, so one
// comparison covers a whole batch.
std::string messages(const Outcomes& out) {
  std::string s;
  for (std::size_t i = 0; i < out.size(); i++) {
    if (out[i]) s += std::to_string(i) + ": " + out[i]->Message() + "\n";
  }
  return s;
}

TEST(IfconfigLinux, BatchesReportEachRoute) {
  withLinks([] {
    // This is also entry 5 of manyRoutes, so the batch meets a route that exists and must not
    // report it.
    ASSERT_TRUE(AddRoute("vpn0", P("10.1.0.5/32")));  // already there: done
    std::vector<Route> routes = manyRoutes(300);
    // Refusals among them: by the checks, the interface lookup and the kernel
    // (a gateway it cannot reach), in different system calls.
    routes[3] = {netip::Prefix(), {}, "vpn0"};
    routes[70] = {P("10.77.0.0/16"), A("192.0.2.99"), "vpn0"};
    routes[200] = {P("10.78.0.0/16"), {}, "nosuch0"};
    base::Context ctx;
    const auto out = AddRoutes(ctx, routes);
    // There is one outcome per route, in the same order; the indexing further down relies on it.
    ASSERT_EQ(out.size(), routes.size());
    EXPECT_EQ(messages(out),
              "3: ifconfig: add route on vpn0: invalid prefix\n"
              "70: ifconfig: add host route 10.77.0.0/16 on vpn0: network is unreachable\n"
              "200: ifconfig: add route 10.78.0.0/16 on nosuch0: no such device\n");

    std::vector<netip::Prefix> added;
    for (std::size_t i = 0; i < routes.size(); i++) {
      if (!out[i]) added.push_back(routes[i].Dst);
    }
    // This prefix covers the 10.1.x.x addresses just added but has no route itself, so an empty
    // answer shows that RouteInterfaces looks for the exact prefix.
    added.push_back(P("10.1.0.0/16"));  // no route
    auto holders = RouteInterfaces(added);
    ASSERT_TRUE(holders) << holders.error().Message();
    // Stops before the last entry, the prefix without a route, which is checked on its own below.
    for (std::size_t i = 0; i + 1 < added.size(); i++) {
      EXPECT_EQ((*holders)[i], std::vector<std::string>{"vpn0"}) << added[i].String();
    }
    EXPECT_TRUE(holders->back().empty());

    // Deleting: what is gone already counts as done.
    std::vector<Route> gone;
    for (const auto& p : added) gone.push_back({p, {}, "vpn0"});
    EXPECT_EQ(messages(DeleteRoutes(ctx, gone)), "");
    EXPECT_EQ(netns::Sh("ip route show dev vpn0"), "");
    // The IPv6 table can hold routes of the kernel's own, such as fe80::/64, so it is searched for
    // the test's prefix instead of being compared with an empty text.
    EXPECT_THAT(netns::Sh("ip -6 route show dev vpn0"), Not(HasSubstr("fd00:1::")));
  });
}

TEST(IfconfigLinux, BatchedGatewayRoutesReplaceOtherGateways) {
  withLinks([] {
    netns::Sh("ip route add 203.0.113.0/24 via 198.18.0.9 dev phys0 metric 300");
    // A /24 with a gateway is accepted in a batch, whereas AddHostRoute takes single addresses
    // only.
    const Route r{P("203.0.113.0/24"), A("198.18.0.1"), "phys0"};
    base::Context ctx;
    EXPECT_EQ(messages(AddRoutes(ctx, std::span(&r, 1))), "");
    std::string routes = netns::Sh("ip route show 203.0.113.0/24");
    EXPECT_THAT(routes, HasSubstr("via 198.18.0.1 dev phys0"));
    EXPECT_THAT(routes, Not(HasSubstr("198.18.0.9")));
    EXPECT_EQ(messages(DeleteRoutes(ctx, std::span(&r, 1))), "");
    EXPECT_EQ(netns::Sh("ip route show 203.0.113.0/24"), "");
  });
}

TEST(IfconfigLinux, AnEndedContextWritesNothing) {
  withLinks([] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Canceled before the call, so each route must get an outcome of its own that names it, and
    // the table must stay empty.
    cancel();
    const auto routes = manyRoutes(2);
    const auto out = AddRoutes(ctx, routes);
    EXPECT_EQ(messages(out),
              "0: ifconfig: add route fd00:1::/128 on vpn0: context canceled\n"
              "1: ifconfig: add route 10.1.0.1/32 on vpn0: context canceled\n");
    EXPECT_EQ(netns::Sh("ip route show dev vpn0"), "");
  });
}

TEST(IfconfigLinux, AddressesAndMTU) {
  withLinks([] {
    ASSERT_TRUE(AddAddr("vpn0", P("100.64.0.5/32")));
    ASSERT_TRUE(AddAddr("vpn0", P("100.64.0.5/32")));  // already there
    ASSERT_TRUE(AddAddr("vpn0", P("fd00:64::5/64")));
    ASSERT_TRUE(AddAddr("vpn0", P("128.0.0.1/1")));
    auto addrs = Addrs("vpn0");
    ASSERT_TRUE(addrs);
    // A superset, because the kernel may add a link-local address of its own.
    EXPECT_THAT(*addrs, ::testing::IsSupersetOf(
                            {P("100.64.0.5/32"), P("fd00:64::5/64"), P("128.0.0.1/1")}));
    EXPECT_THAT(netns::Sh("ip addr show dev vpn0"), HasSubstr("inet6 fd00:64::5/64 scope global"));
    // An address brings no route for its subnet with it.
    EXPECT_EQ(netns::Sh("ip route show dev vpn0"), "");
    EXPECT_THAT(netns::Sh("ip -6 route show dev vpn0"), Not(HasSubstr("fd00:64::/64")));
    // In use as soon as AddAddr returns: the kernel has its local route.
    EXPECT_THAT(netns::Sh("ip -6 route show table local"), HasSubstr("local fd00:64::5 "));
    // On an interface that is down the address waits for the link, not AddAddr.
    ASSERT_TRUE(netns::SetUp("vpn0", false));
    ASSERT_TRUE(AddAddr("vpn0", P("fd00:64::6/64")));
    // Back up again, as the remaining steps work on a running interface.
    ASSERT_TRUE(netns::SetUp("vpn0", true));

    auto mapped = AddAddr("vpn0", P("::ffff:100.64.0.6/128"));
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().Message(),
              "ifconfig: add address on vpn0: prefix ::ffff:100.64.0.6/128: zones and IPv4-mapped "
              "addresses are not supported");

    // 1400 stays above the 1280 bytes IPv6 requires; below that, Linux turns IPv6 off on the
    // interface and its addresses go with it.
    ASSERT_TRUE(SetMTU("vpn0", 1400));
    EXPECT_THAT(netns::Sh("ip link show dev vpn0"), HasSubstr("mtu 1400"));

    // Setting the addresses removes the others, but not the kernel's
    // link-local one.
    ASSERT_EQ(netns::Sh("ip addr add fe80::77/64 dev vpn0 nodad"), "");
    // The first address is already on vpn0 and the second is new, so the call has to keep one, add
    // one and remove the rest.
    const netip::Prefix want[] = {P("100.64.0.5/32"), P("100.64.0.9/32")};
    auto set = SetAddrs("vpn0", want);
    ASSERT_TRUE(set) << set.error().Message();
    auto now = Addrs("vpn0");
    ASSERT_TRUE(now);
    EXPECT_THAT(
        *now, ::testing::IsSupersetOf({P("100.64.0.5/32"), P("100.64.0.9/32"), P("fe80::77/64")}));
    // These are the addresses added earlier in the test that are missing from `want`.
    for (const char* gone : {"fd00:64::5/64", "fd00:64::6/64", "128.0.0.1/1"}) {
      EXPECT_THAT(*now, Not(::testing::Contains(P(gone))));
    }
  });
}

}  // namespace
}  // namespace ifconfig

#endif  // __linux__
