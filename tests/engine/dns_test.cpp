#include "engine/dns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "slog/recorder.h"
#include "sysdns/resolved.h"
#include "sysdns/sysdns.h"

namespace {

using capsule::DNSAssignment;
using capsule::Nameserver;
using Params = std::map<std::uint16_t, std::vector<std::uint8_t>>;

netip::Addr ip(std::string_view s) {
  return *netip::Addr::Parse(s);
}

Params alpnValue(std::vector<std::uint8_t> v) {
  return {{1, std::move(v)}};
}

// What the engine reports of a nameserver (its protocol, and whether it is in
// the plain DNS list) must be what sysdns makes of the same nameserver, since
// that is what the system is given. Each row also names the reported text.
TEST(DNSProtocol, ReportsWhatIsApplied) {
  struct Case {
    std::string name;
    Params params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no parameters", {}, "dns"},
      {"port only", {{3, {0, 53}}}, "dns"},
      {"h2", alpnValue({2, 'h', '2'}), "https"},
      {"h3", alpnValue({2, 'h', '3'}), "https"},
      {"dot", alpnValue({3, 'd', 'o', 't'}), "tls"},
      {"h2 and h3", alpnValue({2, 'h', '2', 2, 'h', '3'}), "https"},
      {"doq, then dot", alpnValue({3, 'd', 'o', 'q', 3, 'd', 'o', 't'}), "tls"},
      {"doq", alpnValue({3, 'd', 'o', 'q'}), R"(alpn "\x03doq")"},
      {"empty value", alpnValue({}), R"(alpn "")"},
      {"h2 cut short", alpnValue({2, 'h'}), R"(alpn "\x02h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::dnsProtocol(c.params), c.want);

    const std::vector<DNSAssignment> dns = {
        {{Nameserver{0, {ip("10.0.0.1")}, {}, "ns.example", c.params}}, {}, {}}};
    const sysdns::Config applied = sysdns::Offered(dns, true);
    ASSERT_EQ(applied.Servers.size(), 1u);
    const sysdns::Proto proto = applied.Servers[0].Proto;
    if (proto == sysdns::Proto::kOther) {
      EXPECT_TRUE(engine::dnsProtocol(c.params).starts_with("alpn "));
    } else {
      EXPECT_EQ(engine::dnsProtocol(c.params), sysdns::String(proto));
    }
    // The status's plain DNS list holds exactly the servers the system's
    // resolver is given as plain DNS: an unknown ALPN is in neither.
    const sysdns::ResolvedPlan plan = sysdns::PlanResolved(applied);
    std::vector<netip::Addr> plainApplied;
    if (!plan.DNSOverTLS) {
      for (const auto& s : plan.Servers) plainApplied.push_back(s.Addr);
    }
    EXPECT_EQ(engine::dnsAddrs(dns), plainApplied);
  }
}

TEST(DNSAddrs, PlainServersByPriority) {
  std::vector<DNSAssignment> dns = {
      {{
           Nameserver{2, {ip("10.0.0.2")}, {ip("2001:db8::2")}, "", {}},
           Nameserver{1, {ip("10.0.0.1"), ip("10.0.0.11")}, {ip("2001:db8::1")}, "", {}},
           Nameserver{0, {ip("10.0.0.3")}, {}, "doh.example", alpnValue({2, 'h', '2'})},
           Nameserver{1, {}, {ip("2001:db8::4")}, "", {}},
       },
       {},
       {}},
      {{Nameserver{0, {ip("10.0.1.1")}, {}, "", {}}}, {}, {}},
  };
  std::vector<netip::Addr> want = {ip("10.0.0.1"),    ip("10.0.0.11"), ip("2001:db8::1"),
                                   ip("2001:db8::4"), ip("10.0.0.2"),  ip("2001:db8::2"),
                                   ip("10.0.1.1")};
  EXPECT_EQ(engine::dnsAddrs(dns), want);
  EXPECT_TRUE(engine::dnsAddrs({}).empty());
}

TEST(LogDNS, EveryNameserverInCapsuleOrder) {
  std::vector<DNSAssignment> dns = {
      {{Nameserver{2, {ip("10.0.0.2")}, {}, "", {}},
        Nameserver{1,
                   {ip("10.0.0.1")},
                   {ip("2001:db8::1"), ip("2001:db8::5")},
                   "dot.example",
                   alpnValue({3, 'd', 'o', 't'})}},
       {"corp.example"},
       {}},
  };
  auto rec = std::make_shared<slog::Recorder>();
  engine::logDNS(slog::Logger(rec), dns);
  auto records = rec->Find("DNS server offered");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, slog::Level::kInfo);
  EXPECT_EQ(records[0].Find("priority")->String(), "2");
  EXPECT_EQ(records[0].Find("ipv4")->String(), "[10.0.0.2]");
  EXPECT_EQ(records[0].Find("ipv6")->String(), "[]");
  EXPECT_EQ(records[0].Find("name")->String(), "");
  EXPECT_EQ(records[0].Find("protocol")->String(), "dns");
  EXPECT_EQ(records[1].Find("priority")->String(), "1");
  EXPECT_EQ(records[1].Find("ipv6")->String(), "[2001:db8::1 2001:db8::5]");
  EXPECT_EQ(records[1].Find("name")->String(), "dot.example");
  EXPECT_EQ(records[1].Find("protocol")->String(), "tls");
}

}  // namespace
