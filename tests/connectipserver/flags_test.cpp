/*
 * Feeds argument lists to ParseFlags and compares the resulting server options, or the exact error
 * text. One test passes a long command line and follows each value into the nested Options, where
 * several flags can meet in one structure. The other gives a table of faulty lines with one
 * message each.
 */
#include "connectip-server/flags.h"

#include <gtest/gtest.h>

namespace connectipserver {
namespace {

// The parse result is dereferenced without a check, so pass only literals that are valid
// addresses.
netip::Addr IP(std::string_view s) {
  return *netip::Addr::Parse(s);
}

TEST(Flags, AFullCommandLine) {
  // Values come in both forms, as a separate argument and after an equals sign as in
  // --cert-dir=/tmp/ca. Lists are split at commas, with or without a blank after them.
  auto f = ParseFlags({"--listen",
                       "[::1]:9443",
                       "--cert-dir=/tmp/ca",
                       "--client",
                       "alice",
                       "--password",
                       "pw",
                       "--alpn",
                       "http/1.1",
                       "--path",
                       "/net",
                       "--address",
                       "10.0.0.2/32, fd00::2/128",
                       "--route",
                       "10.0.0.0/8,192.0.2.1-192.0.2.9",
                       "--dns",
                       "10.0.0.53,fd00::53",
                       "--search",
                       "corp",
                       "--domain",
                       "corp.example,lab.example",
                       "--dns-tls",
                       "dns.example",
                       "--later",
                       "1500:route=0.0.0.0/0",
                       "--moved",
                       "https://other.example/net",
                       "--no-echo"});
  ASSERT_TRUE(f) << f.error().Message();
  const Options& o = f->Server;
  EXPECT_EQ(o.Listen.String(), "[::1]:9443");
  EXPECT_EQ(f->CertDir, "/tmp/ca");
  EXPECT_EQ(o.Client, "alice");
  EXPECT_EQ(o.Password, "pw");
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(o.NetworkPath, "/net");
  ASSERT_EQ(o.Initial.Addresses->size(), 2u);
  EXPECT_EQ((*o.Initial.Addresses)[1].Prefix.String(), "fd00::2/128");
  EXPECT_EQ(*o.Initial.Routes,
            (std::vector<capsule::RouteRange>{
                {.Start = IP("10.0.0.0"), .End = IP("10.255.255.255"), .Protocol = 0},
                {.Start = IP("192.0.2.1"), .End = IP("192.0.2.9"), .Protocol = 0}}));
  // All the DNS flags end up in one entry. The two --dns addresses share a single nameserver and
  // are sorted into its IPv4 and IPv6 lists.
  ASSERT_EQ(o.Initial.DNS->size(), 1u);
  const capsule::Nameserver& ns = (*o.Initial.DNS)[0].Nameservers.at(0);
  EXPECT_EQ(ns.IPv4, std::vector<netip::Addr>{IP("10.0.0.53")});
  EXPECT_EQ(ns.IPv6, std::vector<netip::Addr>{IP("fd00::53")});
  EXPECT_EQ(ns.AuthDomain, "dns.example");
  // The value is a length byte followed by the text: 3, then the three letters of "dot".
  EXPECT_EQ(ns.Params.at(1), (std::vector<std::uint8_t>{3, 'd', 'o', 't'}));
  EXPECT_EQ((*o.Initial.DNS)[0].SearchDomains, std::vector<std::string>{"corp"});
  EXPECT_EQ((*o.Initial.DNS)[0].InternalDomains,
            (std::vector<std::string>{"corp.example", "lab.example"}));
  ASSERT_EQ(o.Later.size(), 1u);
  EXPECT_EQ(o.Later[0].Delay.count(), 1500);
  EXPECT_EQ(o.Later[0].Send.Routes->at(0).End, IP("255.255.255.255"));
  // The line has no --refuse; giving --moved alone sets the status to 308.
  EXPECT_EQ(o.RefuseStatus, 308);
  EXPECT_EQ(o.MovedURL, "https://other.example/net");
  EXPECT_FALSE(o.Echo);
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The reversed range gets the same message as one that mixes families, so START must not lie
  // after END. --dns-tls has no nameserver to apply to unless --dns is given too.
  for (const Case& tc : std::vector<Case>{
           {{"--bogus"}, "unknown flag --bogus"},
           {{"--listen"}, "--listen needs a value"},
           {{"--refuse", "4x"}, "--refuse: \"4x\" is not a number"},
           {{"--route", "10.0.0.9-10.0.0.1"},
            "route \"10.0.0.9-10.0.0.1\": want START-END of one family"},
           {{"--later", "5:mtu=1"}, "--later \"5:mtu=1\": KIND is address, route or dns"},
           {{"--no-echo=1"}, "--no-echo takes no value"},
           {{"stray"}, "unexpected argument \"stray\""},
           {{"--dns-tls", "dns.example"}, "--dns-tls needs --dns"},
       }) {
    auto f = ParseFlags(tc.args);
    ASSERT_FALSE(f) << tc.want;
    EXPECT_EQ(f.error().Message(), tc.want);
  }
}

}  // namespace
}  // namespace connectipserver
