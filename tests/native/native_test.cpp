#include "native/native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/fmt.h"
#include "support/addrs.h"
#include "support/rulesets.h"

namespace native {
namespace {

using testaddrs::A;
using testaddrs::P;
using testing::ElementsAre;

// Records every route added and deleted as "+ROUTE" / "-ROUTE"; additions of
// the destinations in `failing` fail.
class fakeRouter final : public Router {
 public:
  std::vector<std::string> calls;
  std::set<netip::Prefix> failing;

  static std::string text(const Route& r) {
    if (r.Proxy) return base::Sprintf("%s dev %s", r.Dst, r.Iface);
    return base::Sprintf("%s via %s dev %s", r.Dst, r.Gw, r.Iface);
  }
  std::vector<std::optional<base::Error>> Add(std::span<const Route> routes) override {
    std::vector<std::optional<base::Error>> out;
    for (const Route& r : routes) {
      calls.push_back("+" + text(r));
      if (failing.contains(r.Dst)) {
        out.push_back(base::Errorf("adding %s: boom", r.Dst));
      } else {
        out.push_back(std::nullopt);
      }
    }
    return out;
  }
  void Delete(std::span<const Route> routes) override {
    for (const Route& r : routes) calls.push_back("-" + text(r));
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A plan for the device with eth0 via 192.168.1.1 as the IPv4 way out and,
// when given, an IPv6 one.
Plan plan(const std::string& device, const std::string& text, bool v6 = false) {
  Plan p = NewPlan(device, *testrules::Set(text), std::vector<netip::Addr>{A("192.0.2.1")});
  p.Phys4 = {"eth0", A("192.168.1.1")};
  if (v6) p.Phys6 = {"eth0", A("fe80::1")};
  return p;
}

TEST(Native, PlansFollowTheFallback) {
  fakeRouter router;
  const int slot = Slot("nat-a");
  // Fallback proxy: the direct exceptions go via the physical gateway; with
  // no IPv6 way out the IPv6 ones are not routed, and that is no failure.
  ASSERT_TRUE(Apply(router, slot,
                    plan("nat-a", "10.0.0.0/8, direct\n2001:db8::/32, direct\nall, proxy\n")));
  EXPECT_THAT(router.take(), ElementsAre("+10.0.0.0/8 via 192.168.1.1 dev eth0"));
  // The same plan again changes nothing.
  ASSERT_TRUE(Apply(router, slot,
                    plan("nat-a", "10.0.0.0/8, direct\n2001:db8::/32, direct\nall, proxy\n")));
  EXPECT_TRUE(router.take().empty());
  // A narrower rule replaces the route; an IPv6 way out routes IPv6 too.
  ASSERT_TRUE(
      Apply(router, slot,
            plan("nat-a", "10.0.0.0/9, direct\n2001:db8::/32, direct\nall, proxy\n", /*v6=*/true)));
  EXPECT_THAT(router.take(), ElementsAre("-10.0.0.0/8 via 192.168.1.1 dev eth0",
                                         "+10.0.0.0/9 via 192.168.1.1 dev eth0",
                                         "+2001:db8::/32 via fe80::1 dev eth0"));
  // Fallback direct: the proxy exceptions go on-link into the tunnel.
  ASSERT_TRUE(Apply(router, slot, plan("nat-a", "10.0.0.0/8, proxy\nall, direct\n")));
  EXPECT_THAT(router.take(),
              ElementsAre("-10.0.0.0/9 via 192.168.1.1 dev eth0",
                          "-2001:db8::/32 via fe80::1 dev eth0", "+10.0.0.0/8 dev nat-a"));
  EXPECT_THAT(Installed(slot), ElementsAre(Route{P("10.0.0.0/8"), {}, "nat-a", true}));
  Clear(router, "nat-a");
  EXPECT_THAT(router.take(), ElementsAre("-10.0.0.0/8 dev nat-a"));
  EXPECT_TRUE(Installed(slot).empty());
  Clear(router, "nat-a");  // nothing left: nothing done
  EXPECT_TRUE(router.take().empty());
}

TEST(Native, FailedAdditionsAreReportedAndRetried) {
  fakeRouter router;
  router.failing = {P("10.1.0.0/16"), P("10.2.0.0/16"), P("10.3.0.0/16"), P("10.4.0.0/16")};
  const int slot = Slot("nat-f");
  const std::string text =
      "10.0.0.0/16, proxy\n10.1.0.0/16, proxy\n10.2.0.0/16, proxy\n10.3.0.0/16, proxy\n"
      "10.4.0.0/16, proxy\nall, direct\n";
  auto r = Apply(router, slot, plan("nat-f", text));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "adding 10.1.0.0/16: boom\nadding 10.2.0.0/16: boom\nadding 10.3.0.0/16: boom");
  EXPECT_THAT(Installed(slot), ElementsAre(Route{P("10.0.0.0/16"), {}, "nat-f", true}));
  router.take();

  // The next apply keeps what is there and tries the rest again.
  router.failing.clear();
  ASSERT_TRUE(Apply(router, slot, plan("nat-f", text)));
  EXPECT_THAT(router.take(), ElementsAre("+10.1.0.0/16 dev nat-f", "+10.2.0.0/16 dev nat-f",
                                         "+10.3.0.0/16 dev nat-f", "+10.4.0.0/16 dev nat-f"));

  // A route forgotten (another program deleted it) is added again.
  const Route gone{P("10.2.0.0/16"), {}, "nat-f", true};
  Forget(slot, std::span(&gone, 1));
  ASSERT_TRUE(Apply(router, slot, plan("nat-f", text)));
  EXPECT_THAT(router.take(), ElementsAre("+10.2.0.0/16 dev nat-f"));
  Clear(router, "nat-f");
  EXPECT_EQ(router.take().size(), 5u);
}

TEST(Native, OversizedPlansChangeNothing) {
  fakeRouter router;
  const int slot = Slot("nat-big");
  ASSERT_TRUE(Apply(router, slot, plan("nat-big", "10.0.0.0/8, proxy\nall, direct\n")));
  router.take();

  Plan big = plan("nat-big", "all, direct\n");
  for (std::size_t i = 0; i <= kMaxRoutes; i++) {
    big.V4.push_back(netip::Prefix(
        netip::Addr::From4({10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}),
        32));
  }
  auto r = Apply(router, slot, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            base::Sprintf("too many rule routes: %d (at most %d)", kMaxRoutes + 1, kMaxRoutes));
  EXPECT_TRUE(router.take().empty());
  EXPECT_THAT(Installed(slot), ElementsAre(Route{P("10.0.0.0/8"), {}, "nat-big", true}));
  Clear(router, "nat-big");
}

TEST(Native, SlotsAreTheLowestFreeNumber) {
  fakeRouter router;
  const int first = Slot("slot-one");
  const int second = Slot("slot-two");
  EXPECT_NE(first, second);
  EXPECT_EQ(Slot("slot-one"), first);
  Clear(router, "slot-one");
  EXPECT_EQ(Slot("slot-three"), first);
  Clear(router, "slot-two");
  Clear(router, "slot-three");
  EXPECT_EQ(Slot("slot-four"), 1);
  Clear(router, "slot-four");
}

}  // namespace
}  // namespace native
