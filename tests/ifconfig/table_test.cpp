/*
 * Feeds hand-written prefixes and route rows to the table helpers and compares what they choose.
 * Prefixes come back masked or as an error text; rows are picked, ordered or grouped by
 * destination, interface index and metric.
 */
#include "ifconfig/table.h"

#include <gtest/gtest.h>

#include "support/addrs.h"

namespace ifconfig {
namespace {

using testaddrs::A;
using testaddrs::P;

TEST(IfconfigTable, PrefixChecks) {
  struct {
    netip::Prefix in;
    bool host;
    const char* want;  // error text, or the masked prefix
  } cases[] = {
      {netip::Prefix(), false, "invalid prefix"},
      {P("::ffff:10.0.0.1/128"), false,
       "prefix ::ffff:10.0.0.1/128: zones and IPv4-mapped addresses are not supported"},
      {P("10.1.2.3/8"), false, "10.0.0.0/8"},
      {P("10.1.2.3/8"), true, "prefix 10.0.0.0/8 is not a single address"},
      {P("2001:db8::1/128"), true, "2001:db8::1/128"},
  };
  for (const auto& c : cases) {
    auto r = c.host ? checkHost(c.in) : checkPrefix(c.in);
    EXPECT_EQ(r ? r->String() : r.error().Message(), c.want) << c.in.String();
  }
}

TEST(IfconfigTable, Choosing) {
  const routeRow rows[] = {
      {P("0.0.0.0/0"), A("192.0.2.1"), 2, 25},   {P("10.0.0.0/8"), {}, 3, 0},
      {P("0.0.0.0/0"), A("192.0.2.9"), 2, 5},    {P("0.0.0.0/0"), {}, 3, 5},
      {P("0.0.0.0/0"), A("198.51.100.1"), 4, 1}, {P("0.0.0.0/0"), A("192.0.2.7"), 2, 5},
  };
  // Index 2 has default routes with metrics 25, 5 and 5; the metric 1 route is on index 4 and must
  // not win here.
  auto best = bestDefault(rows, 2);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->gateway, A("192.0.2.9"));  // lowest metric, first among equals
  EXPECT_FALSE(bestDefault(rows, 9));

  std::vector<int> order;
  for (const auto& r : defaultCandidates(rows)) order.push_back(r.index);
  // The metrics run 1, 5, 5, 5, 25, and rows with equal metrics keep their table order.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 2, 2}));

  auto indexes = routeIndexes(rows);
  // Index 2 has three default routes but is listed once.
  EXPECT_EQ(indexes[P("0.0.0.0/0")], (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(indexes[P("10.0.0.0/8")], (std::vector<int>{3}));
  EXPECT_FALSE(indexes.contains(P("10.0.0.0/9")));
}

TEST(IfconfigTable, OtherGateways) {
  const routeRow rows[] = {
      {P("2001:db8::5/128"), A("fe80::1%eth0"), 2, 1},
      {P("2001:db8::5/128"), A("fe80::2"), 2, 1},
      {P("2001:db8::5/128"), A("fe80::3"), 3, 1},
      {P("2001:db8::6/128"), A("fe80::4"), 2, 1},
  };
  // The gateway fe80::1 also rules out the row with fe80::1%eth0, so the zone does not count. The
  // fe80::3 row drops out by its interface.
  auto other = otherGateways(byDestination(rows)[P("2001:db8::5/128")], P("2001:db8::5/128"), 2,
                             A("fe80::1"));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].gateway, A("fe80::2"));
}

}  // namespace
}  // namespace ifconfig
