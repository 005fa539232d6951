/*
 * Checks how configState merges addresses, routes and DNS into one Config. The ready signal closes
 * once addresses and routes have both been set; changes before that show up in get() alone, while
 * later ones also put a full Config in updates(), replacing one not yet taken.
 */
#include "client/config_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/addrs.h"

namespace client {
namespace {

using testaddrs::A;
using testaddrs::P;

// The two all-zero entries are dropped from the Config, so two of the four addresses come back.
const std::vector<capsule::AssignedPrefix> kAddrs = {
    {1, P("0.0.0.0/32")}, {2, P("10.0.0.7/32")}, {3, P("::/128")}, {4, P("fd00::7/128")}};
const std::vector<capsule::RouteRange> kRoutes = {{A("0.0.0.0"), A("255.255.255.255"), 0}};

std::vector<capsule::DNSAssignment> DNS(const char* search) {
  capsule::DNSAssignment a;
  a.SearchDomains = {search};
  return {a};
}

TEST(ConfigState, ReadyOnceAddressesAndRoutesArrivedInEitherOrder) {
  for (bool addressesFirst : {true, false}) {
    configState s;
    s.setDNS(DNS("corp.example"));  // DNS alone never makes the state ready
    if (addressesFirst) {
      s.setAddresses(kAddrs);
    } else {
      s.setRoutes(kRoutes);
    }
    EXPECT_FALSE(s.ready().IsClosed());
    if (addressesFirst) {
      s.setRoutes(kRoutes);
    } else {
      s.setAddresses(kAddrs);
    }
    EXPECT_TRUE(s.ready().IsClosed());
    // Nothing is queued for what arrived before readiness; DNS is in the first Config.
    EXPECT_FALSE(s.updates().TryTake());
    Config want{{P("10.0.0.7/32"), P("fd00::7/128")}, kRoutes, DNS("corp.example")};
    EXPECT_EQ(s.get(), want);
  }
}

TEST(ConfigState, OnlyUnspecifiedAddressesStillCount) {
  configState s;
  // The address is filtered out, yet it counts as addresses having arrived, so readiness comes
  // with an empty list.
  s.setAddresses(std::vector<capsule::AssignedPrefix>{{0, P("0.0.0.0/32")}});
  s.setRoutes(kRoutes);
  EXPECT_TRUE(s.ready().IsClosed());
  EXPECT_TRUE(s.get().Addresses.empty());
}

TEST(ConfigState, UpdatesAfterReadinessKeepOnlyTheNewest) {
  configState s;
  s.setAddresses(kAddrs);
  s.setRoutes(kRoutes);
  auto updates = s.updates();

  s.setDNS(DNS("first.example"));
  auto u = updates.TryTake();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DNS, DNS("first.example"));
  EXPECT_EQ(u->Routes, kRoutes);  // always a full copy

  s.setDNS(DNS("second.example"));
  s.setRoutes({});
  // Two changes were made since the last take. One take returns the state after both, and the next
  // finds nothing.
  u = updates.TryTake();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DNS, DNS("second.example"));
  EXPECT_TRUE(u->Routes.empty());
  EXPECT_FALSE(updates.TryTake());
}

TEST(Config, CloneIsIndependent) {
  Config c{{P("10.0.0.7/32")}, kRoutes, DNS("a.example")};
  Config d = c.clone();
  // Changes a list and a string nested two levels down, so a copy sharing either would show in c.
  d.Addresses.clear();
  d.DNS[0].SearchDomains[0] = "b.example";
  EXPECT_EQ(c.Addresses.size(), 1u);
  EXPECT_EQ(c.DNS[0].SearchDomains[0], "a.example");
}

}  // namespace
}  // namespace client
