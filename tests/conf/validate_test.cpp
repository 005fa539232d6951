/*
 * Checks the rules that Validate applies to a Config built in code, where no parser has looked at
 * the values. Each failing case starts from valid(), breaks one or more fields and compares the
 * start of the error. Cases that break two fields at once fix the order of the checks. The name
 * rules are also tested directly through ValidName.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "conf/conf.h"

namespace conf {
namespace {

// The least that passes: URL and Client set, everything else left at its default, including the
// empty name.
Config valid() {
  Config c;
  c.URL = "https://vpn.example.com/office";
  c.Client = "alice";
  return c;
}

netip::Prefix prefix(const char* s) {
  return *netip::Prefix::Parse(s);
}

TEST(Validate, FirstFailureInOrder) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.Name = "bad/name"; }, "\"bad/name\" is not a valid tunnel name"},
      {[](Config& c) {
         // The name is good and both URL and Client are missing, so the URL must be checked first.
         // The next two cases continue the order: a malformed URL comes before a missing Client,
         // and a missing Client before a bad MTU.
         c.Name = "x";
         c.URL.clear();
         c.Client.clear();
       },
       "[Server] URL is required"},
      {[](Config& c) {
         c.URL = "https://a/b/c";
         c.Client.clear();
       },
       "[Server] URL: server URL \"https://a/b/c\": want https://host[:port] or "
       "https://host[:port]/<network>"},
      {[](Config& c) {
         c.Client.clear();
         c.MTU = 1;
       },
       "[Server] Client is required"},
      {[](Config& c) { c.Client = "a:b"; }, "[Server] Client must not contain ':'"},
      {[](Config& c) { c.Client = "a\nb"; }, "[Server] Client must not contain ':'"},
      {[](Config& c) { c.Client = "a#b"; },
       "[Server] Client must not contain '#' or start or end with spaces"},
      {[](Config& c) { c.Client = " a"; },
       "[Server] Client must not contain '#' or start or end with spaces"},
      {[](Config& c) { c.Password = " pw"; },
       "[Server] Password must not start or end with spaces"},
      {[](Config& c) { c.Password = "p\rw"; },
       "[Server] Password must not start or end with spaces"},
      {[](Config& c) { c.MTU = 1279; }, "[Interface] MTU 1279: want 1280 to 65535"},
      {[](Config& c) { c.Queues = -1; }, "[Interface] Queues -1: want 1 to 256"},
      {[](Config& c) { c.Queues = 257; }, "[Interface] Queues 257: want 1 to 256"},
      {[](Config& c) { c.BindInterface = "eth0 "; }, "[Interface] BindInterface \"eth0 \""},
      {[](Config& c) { c.BindInterface = "a#b"; }, "[Interface] BindInterface \"a#b\""},
      {[](Config& c) {
         c.NoDNS = true;
         c.DNS = {*netip::Addr::Parse("1.1.1.1")};
       },
       "[Interface] DNS: off, or addresses, not both"},
      {[](Config& c) { c.DNS = {netip::Addr()}; }, "[Interface] DNS: invalid IP"},
      {[](Config& c) { c.DNS = {*netip::Addr::Parse("fe80::1%eth0")}; },
       "[Interface] DNS: fe80::1%eth0"},
      {[](Config& c) { c.CAFiles = {""}; }, "[Server] CA \"\""},
      {[](Config& c) {
         // The first path is good, so the message has to name the entry that failed and not merely
         // the list.
         c.CAFiles = {"/a.pem", " /b.pem"};
       },
       "[Server] CA \" /b.pem\""},
      {[](Config& c) {
         // The only element is reported as number 1, so the message counts from one.
         c.CAData = {{0x30, 0x00}};
       },
       "[Server] CAData 1: x509: "},
      {[](Config& c) { c.AllowedRoutes = {prefix("10.0.0.1/8")}; },
       "[Server] AllowedRoutes: 10.0.0.1/8"},
      {[](Config& c) { c.AllowedRoutes = {netip::Prefix()}; },
       "[Server] AllowedRoutes: invalid Prefix"},
  };
  for (const auto& tc : cases) {
    // A new Config for each case keeps one change from reaching the next.
    Config c = valid();
    tc.change(c);
    auto got = c.Validate();
    ASSERT_FALSE(got) << tc.want;
    // Only the start is compared, because some expected texts stop before the end of the message
    // or before a library's own wording.
    EXPECT_TRUE(got.error().Message().starts_with(tc.want)) << got.error().Message();
  }
}

TEST(Validate, AcceptsZeroesAndNames) {
  Config c = valid();
  // MTU and Queues were never set and still pass, although values such as 1279 and -1 are refused:
  // the default stands for "not set".
  EXPECT_TRUE(c.Validate());
  c.Name = "Office_1+=.-";
  // The upper ends of both ranges are included.
  c.MTU = 65535;
  c.Queues = 256;
  EXPECT_TRUE(c.Validate());
}

TEST(ValidName, Table) {
  // Fifteen characters pass and sixteen do not. The names "." and ".." are refused because they
  // mean directories, while "..." is an ordinary name. Letters outside ASCII are refused.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"office", true},      {"a", true},    {"123456789012345", true},
               {"a.b=c+d_e-f", true}, {"", false},    {".", false},
               {"..", false},         {"...", true},  {"1234567890123456", false},
               {"a b", false},        {"a/b", false}, {"\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace conf
