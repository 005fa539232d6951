#include "routecheck/routecheck.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "slog/recorder.h"
#include "support/addrs.h"

namespace routecheck {
namespace {

using testaddrs::P;

std::vector<netip::Prefix> ps(std::initializer_list<const char*> list) {
  std::vector<netip::Prefix> out;
  for (const char* s : list) out.push_back(P(s));
  return out;
}

// eth0's local networks are 192.168.1.0/24 and 2001:db8:1::/64.
std::vector<netip::Prefix> fakeLAN(std::string_view iface) {
  if (iface == "eth0") return ps({"192.168.1.0/24", "2001:db8:1::/64"});
  return {};
}

TEST(Overlap, Table) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"0.0.0.0/0", "::/0", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false},
      {"2001:db8::/32", "2001:db8:5::/48", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Overlap(P(c.a), P(c.b)), c.want) << c.a << " " << c.b;
}

TEST(Find, BetweenTunnelsAndWithTheLocalNetwork) {
  const std::vector<Tunnel> tunnels = {
      {"a", ps({"10.0.0.0/8", "2001:db8::/32"}), ""},
      {"b", ps({"10.1.0.0/16", "172.16.0.0/12"}), "eth0"},
      {"full", ps({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}), "eth0"},
      {"lan", ps({"192.168.1.10/32", "192.168.0.0/16", "192.168.1.0/24", "2001:db8:1::/48"}),
       "eth9"},
  };
  const Conflicts got = Find(tunnels, fakeLAN);
  const Conflicts want = {
      {"a",
       {{P("10.0.0.0/8"), "b", P("10.1.0.0/16"), ""},
        {P("10.0.0.0/8"), "full", P("0.0.0.0/1"), ""},
        {P("2001:db8::/32"), "full", P("::/1"), ""},
        {P("2001:db8::/32"), "lan", P("2001:db8:1::/48"), ""}}},
      {"b",
       {{P("10.1.0.0/16"), "a", P("10.0.0.0/8"), ""},
        {P("10.1.0.0/16"), "full", P("0.0.0.0/1"), ""},
        {P("172.16.0.0/12"), "full", P("128.0.0.0/1"), ""}}},
      {"full",
       {{P("0.0.0.0/1"), "a", P("10.0.0.0/8"), ""},
        {P("::/1"), "a", P("2001:db8::/32"), ""},
        {P("0.0.0.0/1"), "b", P("10.1.0.0/16"), ""},
        {P("128.0.0.0/1"), "b", P("172.16.0.0/12"), ""},
        {P("128.0.0.0/1"), "lan", P("192.168.1.10/32"), ""},
        {P("128.0.0.0/1"), "lan", P("192.168.0.0/16"), ""},
        {P("128.0.0.0/1"), "lan", P("192.168.1.0/24"), ""},
        {P("::/1"), "lan", P("2001:db8:1::/48"), ""}}},
      {"lan",
       {{P("2001:db8:1::/48"), "a", P("2001:db8::/32"), ""},
        {P("192.168.1.10/32"), "full", P("128.0.0.0/1"), ""},
        {P("192.168.0.0/16"), "full", P("128.0.0.0/1"), ""},
        {P("192.168.1.0/24"), "full", P("128.0.0.0/1"), ""},
        {P("2001:db8:1::/48"), "full", P("::/1"), ""}}},
  };
  EXPECT_EQ(got, want);
}

// The /1 halves of a full tunnel leave the local network alone; any other
// overlapping route over the same interface conflicts with it.
TEST(Find, LocalNetworkRule) {
  struct Case {
    const char* route;
    bool conflict;
  };
  const Case cases[] = {
      {"0.0.0.0/1", false},     {"128.0.0.0/1", false},           {"::/1", false},
      {"192.168.1.0/24", true}, {"192.168.1.10/32", true},        {"192.168.0.0/16", true},
      {"0.0.0.0/0", true},      {"192.168.1.128/25", true},       {"2001:db8:1::/48", true},
      {"10.0.0.0/8", false},    {"2001:db8:1:0:8000::/65", true},
  };
  for (const auto& c : cases) {
    const std::vector<Tunnel> on = {{"t", {P(c.route)}, "eth0"}};
    const Conflicts got = Find(on, fakeLAN);
    EXPECT_EQ(got.contains("t"), c.conflict) << c.route;
    if (c.conflict) {
      EXPECT_EQ(got.at("t").front().Interface, "eth0");
      EXPECT_TRUE(got.at("t").front().With.empty());
    }
    // No interface, or no local-network operation: never checked.
    EXPECT_TRUE(Find({{"t", {P(c.route)}, ""}}, fakeLAN).empty()) << c.route;
    EXPECT_TRUE(Find(on, nullptr).empty()) << c.route;
  }
}

TEST(LocalNetworks, KeepsSubnetsSortedOnce) {
  auto got = localNetworks(ps({"2001:db8:1::5/64", "192.168.1.7/24", "10.0.0.2/8", "192.168.1.9/24",
                               "127.0.0.1/8", "::1/128", "fe80::1/64", "169.254.3.3/16",
                               "203.0.113.9/32", "::ffff:10.0.0.1/104", "10.9.0.1/16"}));
  EXPECT_EQ(got, ps({"10.0.0.0/8", "10.9.0.0/16", "192.168.1.0/24", "2001:db8:1::/64"}));
  EXPECT_TRUE(LAN("no-such-interface-here").empty());
}

TEST(Checker, LogsNewConflictsOnce) {
  auto rec = std::make_shared<slog::Recorder>();
  Checker c;
  c.LAN = fakeLAN;
  c.Logger = slog::Logger(rec);
  const std::vector<Tunnel> two = {{"a", ps({"10.0.0.0/8"}), ""},
                                   {"b", ps({"10.1.0.0/16", "192.168.1.0/24"}), "eth0"}};
  const Conflicts first = c.Check(two);
  EXPECT_EQ(first.size(), 2u);
  ASSERT_EQ(rec->Find("routes overlap another tunnel's").size(), 2u);
  const auto lan = rec->Find("a route overlaps the local network");
  ASSERT_EQ(lan.size(), 1u);
  EXPECT_EQ(lan[0].Find("tunnel")->String(), "b");
  EXPECT_EQ(lan[0].Find("route")->String(), "192.168.1.0/24");
  EXPECT_EQ(lan[0].Find("network")->String(), "192.168.1.0/24");
  EXPECT_EQ(lan[0].Find("interface")->String(), "eth0");
  const auto pair = rec->Find("routes overlap another tunnel's")[0];
  EXPECT_EQ(pair.Find("tunnel")->String(), "a");
  EXPECT_EQ(pair.Find("with")->String(), "b");
  EXPECT_EQ(pair.Find("route")->String(), "10.0.0.0/8");
  EXPECT_EQ(pair.Find("other")->String(), "10.1.0.0/16");

  rec->Clear();
  EXPECT_EQ(c.Check(two), first);
  EXPECT_TRUE(rec->Records().empty());

  // Gone, then back: logged again.
  c.Check({two[0]});
  c.Check(two);
  EXPECT_EQ(rec->Find("routes overlap another tunnel's").size(), 2u);
}

TEST(Conflict, JSON) {
  nlohmann::ordered_json j =
      std::vector<Conflict>{{P("10.0.0.0/8"), "b", P("10.1.0.0/16"), ""},
                            {P("192.168.1.0/24"), "", P("192.168.1.0/24"), "eth0"}};
  EXPECT_EQ(j.dump(), R"([{"route":"10.0.0.0/8","with":"b","other":"10.1.0.0/16"},)"
                      R"({"route":"192.168.1.0/24","other":"192.168.1.0/24","interface":"eth0"}])");
}

}  // namespace
}  // namespace routecheck
