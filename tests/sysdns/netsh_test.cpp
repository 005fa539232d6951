/*
 * Checks the words handed to netsh and the reading of what it prints, without starting any
 * program. Commands are compared as lists of words, before quoting; a table of its own covers the
 * quoting that later joins such words into one command line. Building a command can fail, and a
 * refused address or template shows as a false result carrying an error.
 */
#include "sysdns/netsh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cmdline.h"

namespace sysdns {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
netip::Addr ip(std::string_view s) {
  return *netip::Addr::Parse(s);
}

TEST(Netsh, Commands) {
  auto add = AddTemplateCommand(ip("2001:db8::9"), "https://dns.example/a-b_c.d~e/%2Fq");
  ASSERT_TRUE(add) << add.error().Message();
  EXPECT_EQ(*add, (Command{"netsh", "dns", "add", "encryption", "server=2001:db8::9",
                           "dohtemplate=https://dns.example/a-b_c.d~e/%2Fq", "autoupgrade=yes",
                           "udpfallback=no"}));
  EXPECT_EQ(*DeleteTemplateCommand(ip("192.0.2.9")),
            (Command{"netsh", "dns", "delete", "encryption", "server=192.0.2.9"}));
  // The adapter goes in by its interface index, here 42, and the flag picks the family word.
  EXPECT_EQ(ListServersCommand(true, 42),
            (Command{"netsh", "interface", "ipv6", "show", "dnsservers", "name=42"}));
}

// Values that could change what netsh does are refused, never passed on.
TEST(Netsh, RefusesWhatCannotBePassedSafely) {
  // 63 bytes is the longest label DNS allows; below, the same label with one more byte is refused.
  const std::string host63(63, 'a');
  const char* badTemplates[] = {
      "http://dns.example/dns-query", "https://dns.example",         "https:///dns-query",
      "https://dns.example/q\"",      "https://dns.example/q x",     "https://dns.example/q\tx",
      "https://dns.example/q\\x",     "https://dns.example/q&calc",  "https://dns.example/q|x",
      "https://dns.example/q%",       "https://dns.example/q%4",     "https://dns.example/q%zz",
      "https://dns.example/q{?dns}",  "https://dns.example/q?dns=x", "https://dns.example:8443/q",
      "https://user@dns.example/q",   "https://-dns.example/q",      "https://dns..example/q",
      "https://dns.example./q",       "https://d\xc3\xa9.example/q", "https://dns.example/q\n",
      "https://dns.example/q\x7f",
  };
  for (const char* t : badTemplates) {
    auto r = AddTemplateCommand(ip("192.0.2.9"), t);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().Message().find("DNS-over-HTTPS template"), std::string::npos) << t;
  }
  // Every character here is allowed, so it is the length, 20 + 1100 = 1120 bytes, that gets it
  // refused.
  EXPECT_FALSE(
      AddTemplateCommand(ip("192.0.2.9"), "https://dns.example/" + std::string(1100, 'q')));
  EXPECT_TRUE(AddTemplateCommand(ip("192.0.2.9"), "https://" + host63 + ".example/q"));
  EXPECT_FALSE(AddTemplateCommand(ip("192.0.2.9"), "https://" + host63 + "a.example/q"));

  // A zone is free text that would end up on the command line, so both builders refuse an address
  // that has one.
  const netip::Addr zoned = ip("fe80::1").WithZone("eth0 & calc");
  EXPECT_FALSE(AddTemplateCommand(zoned, "https://dns.example/q"));
  EXPECT_FALSE(DeleteTemplateCommand(zoned));
  EXPECT_FALSE(DeleteTemplateCommand(netip::Addr()));
}

TEST(Netsh, ListedServers) {
  EXPECT_EQ(
      ListedServers("DNS servers: 192.0.2.1\r\n\t2001:DB8::1 none 192.0.2.1 ::ffff:1.2.3.4 "
                    "300.1.1.1 192.0.2.2\n"),
      (std::vector{ip("192.0.2.1"), ip("2001:db8::1"), ip("::ffff:1.2.3.4"), ip("192.0.2.2")}));
  EXPECT_TRUE(ListedServers("").empty());
  // A flood of addresses is cut at the limit.
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " ";
  EXPECT_EQ(ListedServers(many).size(), kMaxListedServers);
}

// Each argument comes back unchanged from the system's command-line
// splitting (checked for real under Wine in command_windows_test).
TEST(Netsh, QuoteArg) {
  // Backslashes are doubled only in front of a quote. Two before an inner quote become four, plus
  // one that escapes the quote; one at the end of a quoted argument is doubled because the closing
  // quote follows it.
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"server=192.0.2.1", "server=192.0.2.1"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"trailing\\ x\\", "\"trailing\\ x\\\\\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::QuoteArg(c.arg), c.quoted) << c.arg;
  const std::vector<std::string> args{"netsh", "a b", "c"};
  EXPECT_EQ(base::JoinCommandLine(args), "netsh \"a b\" c");
}

}  // namespace
}  // namespace sysdns
