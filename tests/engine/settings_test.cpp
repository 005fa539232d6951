/*
 * Checks how engine::settingsFor turns one server assignment and the tunnel file's choices into
 * addresses, routes, an excluded server address, an MTU and a DNS plan. A test fills a Tunnel,
 * changes the fields it is about and calls settings(), which first runs engine::localRoutes and
 * then settingsFor. Lists are compared as space-separated text, so the order of the entries is
 * checked along with their values. Table-driven tests build a new Tunnel for each row, so neither
 * settings nor logged warnings carry over between rows.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "slog/recorder.h"

namespace {

using capsule::DNSAssignment;
using capsule::Nameserver;
using capsule::RouteRange;
using netip::Prefix;

// The parse result is dereferenced unchecked, so pass only valid address literals; pfxs() below
// asks the same of its prefixes.
netip::Addr ip(std::string_view s) {
  return *netip::Addr::Parse(s);
}

std::vector<Prefix> pfxs(std::initializer_list<std::string_view> list) {
  std::vector<Prefix> out;
  for (auto s : list) out.push_back(*Prefix::Parse(s));
  return out;
}

// Joins the entries in list order with single spaces; an empty list gives the empty string, which
// the tables use for "nothing expected".
std::string text(const auto& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

RouteRange range(std::string_view start, std::string_view end, std::uint8_t proto = 0) {
  return RouteRange{ip(start), ip(end), proto};
}

// Must match the logged message word for word. If the wording changes on one side only, the case
// that expects a warning fails, but the cases that expect none would still pass.
const char kOutside[] = "AllowedRoutes outside the server's routes: the server drops their packets";

// One tunnel's assignment and file choices, with the defaults of a plain
// full-range server.
struct Tunnel {
  netip::Addr server = ip("192.0.2.1");
  std::vector<Prefix> assigned = pfxs({"10.8.0.2/32"});
  std::vector<RouteRange> ranges;
  std::vector<DNSAssignment> dns;
  std::vector<Prefix> allowed;
  // An absent value and an empty list differ: absent means that no rules decide the routes, so
  // localRoutes goes on to noServerRoutes.
  std::optional<std::vector<Prefix>> ruleRoutes;
  bool noServerRoutes = false;
  bool noDNS = false;
  std::vector<netip::Addr> ownDNS;
  int mtu = 1280;
  // Each Tunnel gets a recorder of its own, so the warnings found in it come from that Tunnel's
  // settings() calls alone.
  std::shared_ptr<slog::Recorder> log = std::make_shared<slog::Recorder>();

  // Builds the input anew from the current fields, so a test may change a field and call it again.
  // The allowed routes go in twice: as they are, and through localRoutes, which weighs them
  // against the rule routes and noServerRoutes.
  base::Result<engine::Settings> settings() const {
    engine::SettingsInput in{
        .Server = server,
        .Assigned = assigned,
        .Ranges = ranges,
        .DNS = dns,
        .AllowedRoutes = allowed,
        .LocalRoutes = engine::localRoutes(allowed, ruleRoutes, noServerRoutes),
        .MTU = mtu,
        .NoDNS = noDNS,
        .OwnDNS = ownDNS,
    };
    return engine::settingsFor(in, slog::Logger(log));
  }
};

// A plain nameserver at priority `prio` and a DNS-over-HTTPS one.
DNSAssignment offer(std::vector<std::string> internal = {}) {
  return DNSAssignment{{Nameserver{2, {ip("10.0.0.52")}, {}, "", {}},
                        Nameserver{1, {ip("10.0.0.51")}, {ip("2001:db8::51")}, "", {}},
                        Nameserver{0, {ip("10.0.0.53")}, {}, "doh.example", {{1, {2, 'h', '2'}}}}},
                       std::move(internal),
                       {}};
}

TEST(Settings, NoAddressFails) {
  Tunnel t;
  t.assigned.clear();
  auto s = t.settings();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "the server assigned no address");
}

// n single-address IPv4 or IPv6 ranges, every other address from 10.0.0.1
// or 2001:db8::1, so that none merges with the next.
std::vector<RouteRange> singles(int n, bool ipv6) {
  std::vector<RouteRange> out;
  for (int i = 0; i < n; i++) {
    // Odd values only: i = 0, 1, 2 give 1, 3, 5, so two neighbours never join into a wider prefix
    // and n ranges count as n routes. The largest use, n = 10001, ends at 20001, which is
    // 10.0.78.33.
    const std::uint32_t v = 2 * i + 1;
    netip::Addr a = ipv6 ? netip::Addr::From16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
                                                std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                                                std::uint8_t(v >> 8), std::uint8_t(v)})
                         : netip::Addr::From4(
                               {10, std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    out.push_back(RouteRange{a, a, 0});
  }
  return out;
}

// A route advertisement of one capsule's size that splits into 447,528
// prefixes: 1,929 IPv6 ranges, each a /11 block without its first and last
// address (232 prefixes each).
std::vector<RouteRange> flood() {
  std::vector<RouteRange> out;
  for (int i = 0; i < 1929; i++) {
    std::array<std::uint8_t, 16> start{}, end{};
    // i is the block's 11-bit number: its upper 8 bits fill byte 0 and its lower 3 bits the top of
    // byte 1. For i = 9 the bytes are 0x01 and 0x20, and the end below gets 0x01 and 0x3f, the
    // last address of the same /11.
    start[0] = std::uint8_t(i >> 3);
    start[1] = std::uint8_t(i << 5);
    // Leaving out the first address here and the last one below is what makes the range costly. A
    // whole /11 is one prefix; without its two ends, each half of the 117-bit block needs 116
    // prefixes, 232 together.
    start[15] = 1;
    end.fill(0xff);
    end[0] = std::uint8_t(i >> 3);
    end[1] = std::uint8_t(i << 5 | 0x1f);
    end[15] = 0xfe;
    out.push_back(RouteRange{netip::Addr::From16(start), netip::Addr::From16(end), 0});
  }
  return out;
}

TEST(Settings, WhatOneAssignmentMayInstallIsBounded) {
  struct Case {
    const char* name;
    std::vector<RouteRange> ranges;
    std::vector<Prefix> assigned;
    std::string want;  // the error; empty: accepted
  };
  // 20,000 routes in all and still accepted, so the limit of 10,000 holds for each family by
  // itself.
  std::vector<RouteRange> both = singles(10000, false);
  for (const auto& r : singles(10000, true)) both.push_back(r);
  // One more than the limit, but with a protocol that is not routed, so the case is accepted only
  // if such ranges are left out of the count.
  std::vector<RouteRange> tcpOnly = singles(10001, false);
  for (auto& r : tcpOnly) r.Protocol = 6;
  std::vector<Prefix> addrs4, addrs6;
  for (const auto& r : singles(257, false)) addrs4.push_back(Prefix(r.Start, 32));
  for (const auto& r : singles(257, true)) addrs6.push_back(Prefix(r.Start, 128));
  // Dropping the last of the 257 leaves 256 of each family, exactly at the limit.
  std::vector<Prefix> mostAddrs(addrs4.begin(), addrs4.end() - 1);
  mostAddrs.insert(mostAddrs.end(), addrs6.begin(), addrs6.end() - 1);
  const std::vector<Case> cases = {
      {"the flood", flood(), pfxs({"10.8.0.2/32"}), "too many routes: 447528 (at most 10000)"},
      {"10,000 of each family", both, pfxs({"10.8.0.2/32"}), ""},
      {"one more", singles(10001, true), pfxs({"10.8.0.2/32"}),
       "too many routes: 10001 (at most 10000)"},
      {"a /0 is two routes",
       [] {
         auto r = singles(9999, false);
         // The full range counts as two halves, so 9,999 + 2 = 10,001. It covers all the single
         // addresses, yet they still count.
         r.push_back(range("0.0.0.0", "255.255.255.255"));
         return r;
       }(),
       pfxs({"10.8.0.2/32"}), "too many routes: 10001 (at most 10000)"},
      {"ranges that are not routed", tcpOnly, pfxs({"10.8.0.2/32"}), ""},
      {"256 addresses of each family", {}, mostAddrs, ""},
      {"257 addresses", {}, addrs6, "too many addresses: 257 (at most 256)"},
  };
  for (const auto& c : cases) {
    Tunnel t;
    t.ranges = c.ranges;
    t.assigned = c.assigned;
    t.allowed = pfxs({"10.0.0.0/8"});  // the ranges are looked at all the same
    auto s = t.settings();
    // Acceptance reads as the empty string, so a case that should fail but is accepted shows up as
    // a mismatch too.
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.name;
  }
}

TEST(Settings, AddressesExcludedAndMTU) {
  Tunnel t;
  t.assigned = pfxs({"2001:db8::2/128", "10.8.0.2/32", "10.7.0.9/24"});
  t.server = ip("fe80::1%eth0");
  t.mtu = 1400;
  auto s = t.settings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(text(s->Addresses), "10.7.0.9/24 10.8.0.2/32 2001:db8::2/128");
  // The zone eth0 is dropped and the server becomes a single-address prefix.
  EXPECT_EQ(text(s->Excluded), "fe80::1/128");
  EXPECT_EQ(s->MTU, 1400);
  EXPECT_EQ(s->Rules, nullptr);
  t.server = ip("192.0.2.1");
  EXPECT_EQ(text(t.settings()->Excluded), "192.0.2.1/32");
}

TEST(Settings, Routes) {
  const std::vector<RouteRange> defaultAnd10 = {range("0.0.0.0", "255.255.255.255"),
                                                range("10.0.0.0", "10.255.255.255")};
  struct Case {
    std::string name;
    std::vector<RouteRange> ranges;
    std::vector<Prefix> allowed;
    std::optional<std::vector<Prefix>> ruleRoutes;
    bool noServerRoutes;
    std::string want;
    std::string warned;  // the routes named by the warning; empty: no warning
  };
  const std::vector<Case> cases = {
      {"full range as halves",
       {range("0.0.0.0", "255.255.255.255")},
       {},
       {},
       false,
       "0.0.0.0/1 128.0.0.0/1",
       ""},
      {"allowed routes replace the default, own subnet kept",
       defaultAnd10,
       pfxs({"192.168.0.0/16"}),
       {},
       false,
       "10.0.0.0/8 192.168.0.0/16",
       ""},
      {"server routes off", defaultAnd10, {}, {}, true, "10.0.0.0/8", ""},
      {"server routes off, no range holds the address",
       {range("192.0.2.0", "192.0.2.255")},
       {},
       {},
       true,
       "",
       ""},
      {"allowed covered by two halves",
       {range("10.0.0.0", "10.127.255.255"), range("10.128.0.0", "10.255.255.255")},
       pfxs({"10.0.0.0/8"}),
       {},
       false,
       "10.0.0.0/8 10.0.0.0/9",
       ""},
      {"allowed only half covered warns and is installed",
       {range("10.0.0.0", "10.127.255.255")},
       pfxs({"10.0.0.0/8"}),
       {},
       false,
       "10.0.0.0/8 10.0.0.0/9",
       "[10.0.0.0/8]"},
      {"allowed default as halves",
       defaultAnd10,
       pfxs({"0.0.0.0/0"}),
       {},
       false,
       "0.0.0.0/1 10.0.0.0/8 128.0.0.0/1",
       ""},
      {"duplicate ranges once",
       {range("10.0.0.0", "10.0.0.255"), range("10.0.0.0", "10.0.0.255")},
       {},
       {},
       false,
       "10.0.0.0/24",
       ""},
      {"tcp-only range installs nothing",
       {range("0.0.0.0", "255.255.255.255", 6)},
       {},
       {},
       false,
       "",
       ""},
      {"native rule routes replace the server's",
       defaultAnd10,
       {},
       pfxs({"172.16.0.0/12"}),
       true,
       "10.0.0.0/8 172.16.0.0/12",
       ""},
      {"allowed routes win over rule routes", defaultAnd10, pfxs({"192.168.0.0/16"}),
       pfxs({"172.16.0.0/12"}), false, "10.0.0.0/8 192.168.0.0/16", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    t.ranges = c.ranges;
    t.allowed = c.allowed;
    t.ruleRoutes = c.ruleRoutes;
    t.noServerRoutes = c.noServerRoutes;
    auto s = t.settings();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(text(s->Routes), c.want);
    auto warnings = t.log->Find(kOutside);
    if (c.warned.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // Stops the test on a wrong count, since the next lines index the first warning.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, slog::Level::kWarn);
      EXPECT_EQ(warnings[0].Find("routes")->String(), c.warned);
    }
  }
}

// Pins the precedence: allowed routes, then rule routes, then the server-routes switch.
TEST(Settings, LocalRoutes) {
  auto allowed = pfxs({"10.0.0.0/8"});
  auto rules = std::optional(pfxs({"172.16.0.0/12"}));
  EXPECT_EQ(engine::localRoutes(allowed, rules, true), allowed);
  EXPECT_EQ(engine::localRoutes({}, rules, true), rules);
  // An empty list replaces the server's routes with none, while the absent value below leaves them
  // in force.
  EXPECT_EQ(engine::localRoutes({}, std::nullopt, true), std::vector<Prefix>{});
  EXPECT_EQ(engine::localRoutes({}, std::nullopt, false), std::nullopt);
}

TEST(Settings, DNSPlan) {
  const auto full = std::vector<RouteRange>{range("0.0.0.0", "255.255.255.255")};
  const auto split = std::vector<RouteRange>{range("10.0.0.0", "10.255.255.255")};
  // The plain nameservers by priority; the DNS-over-HTTPS one is not among them.
  const std::vector<netip::Addr> offeredPlain = {ip("10.0.0.51"), ip("2001:db8::51"),
                                                 ip("10.0.0.52")};
  struct Case {
    std::string name;
    std::vector<RouteRange> ranges;
    std::vector<std::string> internal;
    bool noDNS;
    std::vector<netip::Addr> own;
    std::string servers, domains;
  };
  // The rows also fix who wins: DNS off beats the file's own resolvers, and those beat the offered
  // servers and drop the internal domains, serving every name.
  const std::vector<Case> cases = {
      {"full tunnel takes the offered servers for every name",
       full,
       {},
       false,
       {},
       "https://doh.example@10.0.0.53 dns://10.0.0.51 dns://2001:db8::51 dns://10.0.0.52",
       "[]"},
      {"split tunnel without internal domains: none", split, {}, false, {}, "", ""},
      {"split tunnel with internal domains",
       split,
       {"corp.example"},
       false,
       {},
       "https://doh.example@10.0.0.53 dns://10.0.0.51 dns://2001:db8::51 dns://10.0.0.52",
       "[corp.example]"},
      {"own resolvers in file order for every name",
       split,
       {"corp.example"},
       false,
       {ip("9.9.9.9"), ip("2001:db8::99"), ip("1.1.1.1")},
       "dns://9.9.9.9 dns://2001:db8::99 dns://1.1.1.1",
       "[]"},
      {"DNS off leaves the resolver empty", full, {"corp.example"}, true, {ip("9.9.9.9")}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    t.ranges = c.ranges;
    t.dns = {offer(c.internal)};
    t.noDNS = c.noDNS;
    t.ownDNS = c.own;
    auto s = t.settings();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->DNS, offeredPlain);  // reported whatever the resolver plan
    EXPECT_EQ(text(s->Resolver.Servers), c.servers);
    std::string domains;
    // Tells two results apart: no domains at all stays "", while a list holding one empty name,
    // which stands for every name, becomes "[]".
    if (!s->Resolver.Domains.empty()) {
      domains = "[";
      for (std::size_t i = 0; i < s->Resolver.Domains.size(); i++) {
        domains += (i ? " " : "") + s->Resolver.Domains[i];
      }
      domains += "]";
    }
    EXPECT_EQ(domains, c.domains);
    EXPECT_TRUE(s->Resolver.Search.empty());
    for (const auto& srv : s->Resolver.Servers) {
      // A plain server carries only its address; name and path stay empty and the port stays 0.
      if (srv.Proto == sysdns::Proto::kDNS) {
        EXPECT_TRUE(srv.Name.empty() && srv.Path.empty() && srv.Port == 0);
      }
    }
  }
}

}  // namespace
