/*
 * Checks how offered nameserver assignments are merged into one configuration, and the small
 * operations on the result: the text of a server, the predicates and equality. Offered is driven
 * by a table in which each case gives the assignments, whether all names go through the tunnel,
 * and the whole expected configuration. Order matters throughout, both in what Offered returns and
 * in what Equal accepts.
 */
#include "sysdns/sysdns.h"

#include <gtest/gtest.h>

#include <string>

#include "dnsoffer/values.h"

namespace {

using dnsoffer::DNSAssignment;
using dnsoffer::Nameserver;
using dnsoffer::Params;
using dnsoffer::testvalues::alpn;
using dnsoffer::testvalues::text;
using sysdns::Config;
using sysdns::Proto;
using sysdns::Server;

// The parse result is not checked, so the text must be a valid address.
netip::Addr ip(std::string_view s) {
  return *netip::Addr::Parse(s);
}

// The form Offered gives an unencrypted server: port 0, no name and no path, even when the offer
// named it.
Server plain(std::string_view addr) {
  return Server{ip(addr), Proto::kDNS, 0, "", ""};
}

// The text leaves out port and path, so 5353 and /q{?dns} do not show. A name goes before the
// address with "@", and kOther is written with the dns scheme.
TEST(Server, Text) {
  EXPECT_EQ((Server{ip("192.0.2.53"), Proto::kDNS, 5353, "", ""}).String(), "dns://192.0.2.53");
  EXPECT_EQ((Server{ip("2001:db8::53"), Proto::kHTTPS, 443, "dns.example", "/q{?dns}"}).String(),
            "https://dns.example@2001:db8::53");
  EXPECT_EQ((Server{ip("192.0.2.53"), Proto::kTLS, 0, "dot.example", ""}).String(),
            "tls://dot.example@192.0.2.53");
  EXPECT_EQ((Server{ip("192.0.2.53"), Proto::kOther, 0, "x.example", ""}).String(),
            "dns://x.example@192.0.2.53");
}

TEST(Config, Predicates) {
  // Without servers a configuration counts as zero, even with domains and a search list.
  Config domainsOnly{{}, {"corp.example"}, {"corp.example"}};
  EXPECT_TRUE(domainsOnly.IsZero());
  EXPECT_FALSE(domainsOnly.AllNames());
  // The empty string means all names wherever it stands in Domains; here it comes second.
  Config all{{plain("10.0.0.53")}, {"corp.example", ""}, {}};
  EXPECT_FALSE(all.IsZero());
  EXPECT_TRUE(all.AllNames());

  Config a{{plain("10.0.0.53"), plain("10.0.0.54")}, {""}, {"a", "b"}};
  EXPECT_TRUE(a.Equal(a));
  // Edits a copy of a and tells whether Equal notices. Each edit below changes one thing, so a
  // field left out of the comparison fails on its own line. Swaps count as changes because servers
  // and search domains are used in order.
  auto differ = [&](auto edit) {
    Config b = a;
    edit(b);
    return !a.Equal(b);
  };
  EXPECT_TRUE(differ([](Config& b) { std::swap(b.Servers[0], b.Servers[1]); }));
  EXPECT_TRUE(differ([](Config& b) { b.Servers[1].Port = 53; }));
  EXPECT_TRUE(differ([](Config& b) { b.Servers[1].Path = "/"; }));
  EXPECT_TRUE(differ([](Config& b) { b.Servers[0].Proto = Proto::kOther; }));
  EXPECT_TRUE(differ([](Config& b) { std::swap(b.Search[0], b.Search[1]); }));
  EXPECT_TRUE(differ([](Config& b) { b.Domains.clear(); }));
  EXPECT_TRUE(Config{}.IsZero());
  EXPECT_TRUE(Config{}.Equal(Config{}));
}

// The defaults make a plain nameserver; an encrypted one needs both a name and params.
Nameserver ns(std::uint16_t prio, std::vector<netip::Addr> v4, std::vector<netip::Addr> v6,
              std::string name = "", Params params = {}) {
  return Nameserver{prio, std::move(v4), std::move(v6), std::move(name), std::move(params)};
}

TEST(Offered, Table) {
  // Key 1 holds the alpn list and key 7 the path. With "h2" they give a kHTTPS server whose path
  // is kept as offered, {?dns} included.
  const Params doh = {{1, alpn({"h2"})}, {7, text("/dns-query{?dns}")}};
  struct Case {
    std::string name;
    std::vector<DNSAssignment> dns;
    bool allNames;
    Config want;
  };
  // Servers are sorted by priority inside one assignment, then the assignments are joined in
  // order: 9 from the first stays ahead of 1 from the second. Repeats go across assignments too,
  // but the same address plain and over HTTPS counts as two servers. The need for a domain is
  // judged on the merged list, so an assignment without domains still adds its servers when
  // another has one. The port bytes 0x03 0x55 are big-endian: 3 * 256 + 85 = 853.
  const std::vector<Case> cases = {
      {"nothing offered", {}, false, {}},
      {"nothing offered, full tunnel", {}, true, {{}, {""}, {}}},
      {"priority 1 before priority 2",
       {{{ns(2, {ip("10.0.0.2")}, {}), ns(1, {ip("10.0.0.1")}, {})}, {"corp.example"}, {}}},
       false,
       {{plain("10.0.0.1"), plain("10.0.0.2")}, {"corp.example"}, {}}},
      {"equal priorities keep their order",
       {{{ns(5, {ip("10.0.0.9")}, {}), ns(5, {ip("10.0.0.3")}, {})}, {}, {}}},
       true,
       {{plain("10.0.0.9"), plain("10.0.0.3")}, {""}, {}}},
      {"one nameserver, two families",
       {{{ns(1, {ip("10.0.0.1")}, {ip("2001:db8::1")}, "dns.example", doh)}, {}, {}}},
       true,
       {{Server{ip("10.0.0.1"), Proto::kHTTPS, 0, "dns.example", "/dns-query{?dns}"},
         Server{ip("2001:db8::1"), Proto::kHTTPS, 0, "dns.example", "/dns-query{?dns}"}},
        {""},
        {}}},
      {"ipv4 first even when listed after ipv6",
       {{{ns(1, {ip("10.0.0.1"), ip("10.0.0.2")}, {ip("2001:db8::1")})}, {"a"}, {}}},
       false,
       {{plain("10.0.0.1"), plain("10.0.0.2"), plain("2001:db8::1")}, {"a"}, {}}},
      {"plain servers carry no name",
       {{{ns(1, {ip("10.0.0.1")}, {}, "dns.example")}, {"a"}, {}}},
       false,
       {{plain("10.0.0.1")}, {"a"}, {}}},
      {"same address plain and https are two servers, repeats are one",
       {{{ns(1, {ip("10.0.0.1")}, {}), ns(2, {ip("10.0.0.1")}, {}, "d", doh),
          ns(3, {ip("10.0.0.1")}, {})},
         {"a"},
         {}},
        {{ns(1, {ip("10.0.0.1")}, {}, "d", doh)}, {}, {}}},
       false,
       {{plain("10.0.0.1"), Server{ip("10.0.0.1"), Proto::kHTTPS, 0, "d", "/dns-query{?dns}"}},
        {"a"},
        {}}},
      {"no internal domain without full tunnel gives the zero config",
       {{{ns(1, {ip("10.0.0.1")}, {})}, {}, {"corp.example"}}},
       false,
       {}},
      {"full tunnel: every name, then the internal domains",
       {{{ns(1, {ip("10.0.0.1")}, {})}, {"corp.example"}, {"corp.example"}}},
       true,
       {{plain("10.0.0.1")}, {"", "corp.example"}, {"corp.example"}}},
      {"domains and search lists merged across assignments, exact comparison",
       {{{ns(1, {ip("10.0.0.1")}, {})}, {"a.example", "b.example"}, {"s1"}},
        {{ns(1, {ip("10.0.0.2")}, {})}, {"b.example", "A.example"}, {"s1", "s2"}}},
       false,
       {{plain("10.0.0.1"), plain("10.0.0.2")},
        {"a.example", "b.example", "A.example"},
        {"s1", "s2"}}},
      {"priorities sort within an assignment only",
       {{{ns(9, {ip("10.0.0.9")}, {})}, {"a"}, {}}, {{ns(1, {ip("10.0.0.1")}, {})}, {}, {}}},
       false,
       {{plain("10.0.0.9"), plain("10.0.0.1")}, {"a"}, {}}},
      {"dot with a port, unknown alpn keeps the name",
       {{{ns(1, {ip("10.0.0.1")}, {}, "t", {{1, alpn({"dot"})}, {3, {0x03, 0x55}}}),
          ns(2, {ip("10.0.0.2")}, {}, "q", {{1, alpn({"doq"})}})},
         {"a"},
         {}}},
       false,
       {{Server{ip("10.0.0.1"), Proto::kTLS, 853, "t", ""},
         Server{ip("10.0.0.2"), Proto::kOther, 0, "q", ""}},
        {"a"},
        {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = sysdns::Offered(c.dns, c.allNames);
    // Equal only says that something differs; the field checks after it print which list and how.
    EXPECT_TRUE(got.Equal(c.want));
    EXPECT_EQ(got.Servers, c.want.Servers);
    EXPECT_EQ(got.Domains, c.want.Domains);
    EXPECT_EQ(got.Search, c.want.Search);
  }
}

}  // namespace
