#include "engine/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "slog/recorder.h"

namespace {

using capsule::DNSAssignment;
using capsule::Nameserver;
using capsule::RouteRange;
using netip::Prefix;

netip::Addr ip(std::string_view s) {
  return *netip::Addr::Parse(s);
}

std::vector<Prefix> pfxs(std::initializer_list<std::string_view> list) {
  std::vector<Prefix> out;
  for (auto s : list) out.push_back(*Prefix::Parse(s));
  return out;
}

std::string text(const auto& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

RouteRange range(std::string_view start, std::string_view end, std::uint8_t proto = 0) {
  return RouteRange{ip(start), ip(end), proto};
}

const char kOutside[] = "AllowedRoutes outside the server's routes: the server drops their packets";

// One tunnel's assignment and file choices, with the defaults of a plain
// full-range server.
struct Tunnel {
  netip::Addr server = ip("192.0.2.1");
  std::vector<Prefix> assigned = pfxs({"10.8.0.2/32"});
  std::vector<RouteRange> ranges;
  std::vector<DNSAssignment> dns;
  std::vector<Prefix> allowed;
  std::optional<std::vector<Prefix>> ruleRoutes;
  bool noServerRoutes = false;
  bool noDNS = false;
  std::vector<netip::Addr> ownDNS;
  int mtu = 1280;
  std::shared_ptr<slog::Recorder> log = std::make_shared<slog::Recorder>();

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

TEST(Settings, AddressesExcludedAndMTU) {
  Tunnel t;
  t.assigned = pfxs({"2001:db8::2/128", "10.8.0.2/32", "10.7.0.9/24"});
  t.server = ip("fe80::1%eth0");
  t.mtu = 1400;
  auto s = t.settings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(text(s->Addresses), "10.7.0.9/24 10.8.0.2/32 2001:db8::2/128");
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
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, slog::Level::kWarn);
      EXPECT_EQ(warnings[0].Find("routes")->String(), c.warned);
    }
  }
}

TEST(Settings, LocalRoutes) {
  auto allowed = pfxs({"10.0.0.0/8"});
  auto rules = std::optional(pfxs({"172.16.0.0/12"}));
  EXPECT_EQ(engine::localRoutes(allowed, rules, true), allowed);
  EXPECT_EQ(engine::localRoutes({}, rules, true), rules);
  EXPECT_EQ(engine::localRoutes({}, std::nullopt, true), std::vector<Prefix>{});
  EXPECT_EQ(engine::localRoutes({}, std::nullopt, false), std::nullopt);
}

TEST(Settings, DNSPlan) {
  const auto full = std::vector<RouteRange>{range("0.0.0.0", "255.255.255.255")};
  const auto split = std::vector<RouteRange>{range("10.0.0.0", "10.255.255.255")};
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
      if (srv.Proto == sysdns::Proto::kDNS) {
        EXPECT_TRUE(srv.Name.empty() && srv.Path.empty() && srv.Port == 0);
      }
    }
  }
}

}  // namespace
