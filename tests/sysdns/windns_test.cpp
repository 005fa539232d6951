// Applying DNS on Windows, over a recording stand-in for the system: the
// plan, the exact netsh command lines, what is set on the adapter and what
// is taken back.
#include "sysdns/windns.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "sysdns/servers.h"

namespace sysdns {
namespace {

// An empty path is allowed and makes the plan fall back to /dns-query; port 0 means none was
// given.
Server doh(const char* addr, const char* name, const char* path = "", std::uint16_t port = 0) {
  Server s = server(addr, Proto::kHTTPS, port, name);
  s.Path = path;
  return s;
}

// The single empty domain asks for all names. Without it WindowsPlan plans nothing and skips every
// server.
Config allNames(std::vector<Server> servers, std::vector<std::string> search = {}) {
  return Config{std::move(servers), {""}, std::move(search)};
}

// Records every system call as one line; the answers are the fields.
class fakeSys final : public windowsSys {
 public:
  // When false, Find fails with a wrapped "does not exist" error, which ApplyWindows reports and
  // RevertWindows takes as success.
  bool adapterExists = true;
  // Keys must equal the line Run builds: the words joined by single spaces, without quoting.
  std::set<std::string> failingCommands;  // command lines that exit 1
  std::set<std::string> unstartable;      // command lines that cannot start
  // A family with no entry lists as empty text, since Run reads the map with operator[].
  std::map<bool, std::string> listed;     // listing output per family (ipv6)
  std::optional<base::Error> dnsErr;      // from SetDNS for IPv6 when set
  std::optional<base::Error> metricErr;

  // Calls are recorded before their answer is chosen, so failed ones appear too. The tests compare
  // the whole list, which makes an extra, missing or reordered call a failure.
  std::vector<std::string> calls;

  base::Result<adapterID> Find(std::string_view iface) override {
    calls.push_back("find " + std::string(iface));
    if (!adapterExists) {
      return base::Fail(
          base::Errorf("the GUID of %s: %w", iface, base::Error("the interface does not exist")));
    }
    // The index 17 comes back as name=17 in the listing commands, and "guid" in the recorded dns
    // lines, which shows that the found adapter is the one used.
    return adapterID{0x1234, 17, "guid"};
  }
  base::Result<void> SetDNS(const adapterID& a, bool ipv6, std::string_view servers,
                            std::string_view search) override {
    calls.push_back(base::Sprintf("dns %s %s servers=%s search=%s", a.guid, ipv6 ? "ipv6" : "ipv4",
                                  servers, search));
    // IPv4 still succeeds, so the failure comes when one family is already set and there is
    // something to undo.
    if (ipv6 && dnsErr) return base::Fail(*dnsErr);
    return base::Ok();
  }
  base::Result<void> SetMetric(std::string_view iface, const adapterID&,
                               std::uint32_t metric) override {
    calls.push_back(base::Sprintf("metric %s %d", iface, metric));
    if (metricErr) return base::Fail(*metricErr);
    return base::Ok();
  }
  // Keeps two kinds of failure apart: a program that cannot start is an error, while one that ran
  // and failed is a result with exit code 1. Callers have to handle both.
  base::Result<commandResult> Run(const Command& cmd) override {
    std::string line;
    for (const auto& w : cmd) line += (line.empty() ? "" : " ") + w;
    calls.push_back(line);
    if (unstartable.contains(line)) return base::Fail(base::Error("netsh: cannot start"));
    if (failingCommands.contains(line)) return commandResult{1, "Element not found."};
    // In "netsh interface ipv6 show dnsservers name=17", counted from 0, word 3 marks a listing
    // and word 2 gives the family. The size check keeps cmd[3] in range for shorter commands.
    if (cmd.size() > 3 && cmd[3] == "show") return commandResult{0, listed[cmd[2] == "ipv6"]};
    return commandResult{0, ""};
  }
};

const std::string kAddCF =
    "netsh dns add encryption server=192.0.2.9 dohtemplate=https://dns.example/dns-query "
    "autoupgrade=yes udpfallback=no";

TEST(WindowsPlan, WhatTheAdapterCanTake) {
  // The adapter is given bare addresses, so a plain server passes only with port 0 or 53 and an
  // HTTPS one with 0 or 443. An HTTPS server also needs a name to build its template from.
  const Server p1 = server("192.0.2.1"), p53 = server("192.0.2.2", Proto::kDNS, 53),
               p6 = server("2001:db8::1"), d = doh("192.0.2.9", "dns.example"),
               d443 = doh("2001:db8::9", "dns6.example", "/q{?dns}", 443),
               dPath = doh("192.0.2.10", "x.example", "/custom"), noName = doh("192.0.2.11", ""),
               tls = server("192.0.2.12", Proto::kTLS, 0, "t"),
               odd = server("192.0.2.13", Proto(3)),
               p5353 = server("192.0.2.14", Proto::kDNS, 5353),
               d8443 = doh("192.0.2.15", "dns.example", "", 8443);
  Plan p = WindowsPlan(
      allNames({p1, d, tls, p6, p53, noName, d443, odd, p5353, dPath, d8443}, {"corp.example"}));
  // Skipped servers keep the order in which they were offered, whatever the reason for skipping
  // them.
  EXPECT_EQ(p.Skipped, (std::vector<Server>{tls, noName, odd, p5353, d8443}));
  EXPECT_EQ(p.IPv4, (std::vector{p1.Addr, d.Addr, p53.Addr, dPath.Addr}));
  EXPECT_EQ(p.IPv6, (std::vector{p6.Addr, d443.Addr}));
  // The path is completed or trimmed for netsh: an empty one becomes /dns-query, and /q{?dns}
  // loses its variable and becomes /q. Port 443 is not written out.
  EXPECT_EQ(p.Templates, (std::map<netip::Addr, std::string>{
                             {d.Addr, "https://dns.example/dns-query"},
                             {d443.Addr, "https://dns6.example/q"},
                             {dPath.Addr, "https://x.example/custom"},
                         }));

  // The same address offered plain and over HTTPS is set twice; the later
  // template for an address replaces the earlier one.
  p = WindowsPlan(allNames({server("192.0.2.9"), d, doh("192.0.2.9", "b.example", "/b")}));
  EXPECT_EQ(p.IPv4, (std::vector{d.Addr, d.Addr, d.Addr}));
  EXPECT_EQ(p.Templates.at(d.Addr), "https://b.example/b");

  // Split tunnel: nothing planned, everything skipped.
  Config split{{p1, d}, {"corp.example"}, {"corp.example"}};
  p = WindowsPlan(split);
  EXPECT_EQ(p.Skipped, split.Servers);
  EXPECT_TRUE(p.IPv4.empty() && p.IPv6.empty() && p.Templates.empty());
}

// One run of ApplyWindows: setup changes the answers of a fresh fakeSys, and calls is the complete
// list expected, in order.
struct ApplyCase {
  std::string name;
  Config cfg;
  std::function<void(fakeSys&)> setup;
  std::vector<Server> skipped;
  std::string err;  // empty: success
  std::vector<std::string> calls;
};

// The order matters: templates are registered first, so a server whose registration fails can be
// left out before addresses are set; then the adapter is looked up, IPv4 and IPv6 are set, and the
// metric comes last. After a later failure the steps are undone: both families are cleared, then
// the registered templates are deleted.
TEST(ApplyWindows, Calls) {
  const Server a = server("192.0.2.1"), b = server("192.0.2.2"),
               d = doh("192.0.2.9", "dns.example"), v6 = server("2001:db8::1"),
               tls = server("192.0.2.12", Proto::kTLS, 0, "t"),
               p5353 = server("192.0.2.14", Proto::kDNS, 5353), noName = doh("192.0.2.11", "");
  auto none = [](fakeSys&) {};
  const ApplyCase cases[] = {
      {"two plain servers and a DoH server",
       allNames({a, b, d}, {"corp.example", "lab.example"}),
       none,
       {},
       "",
       {kAddCF, "find tun0",
        "dns guid ipv4 servers=192.0.2.1,192.0.2.2,192.0.2.9 search=corp.example,lab.example",
        "metric tun0 1"}},
      {"IPv6 servers set after IPv4, which is set (empty) even without servers",
       allNames({v6}),
       none,
       {},
       "",
       {"find tun0", "dns guid ipv4 servers= search=", "dns guid ipv6 servers=2001:db8::1 search=",
        "metric tun0 1"}},
      {"only unusable servers: nothing touched",
       allNames({tls, p5353, noName}),
       none,
       {tls, p5353, noName},
       "",
       {}},
      {"split tunnel: nothing touched", Config{{a, d}, {"corp.example"}, {}}, none, {a, d}, "", {}},
      {"netsh failing drops every server at that address, the others are set",
       allNames({server("192.0.2.9"), a, d, server("192.0.2.9", Proto::kTLS, 0, "t")}),
       [](fakeSys& s) { s.failingCommands.insert(kAddCF); },
       {server("192.0.2.9", Proto::kTLS, 0, "t"), server("192.0.2.9"), d},
       "",
       {kAddCF, "find tun0", "dns guid ipv4 servers=192.0.2.1 search=", "metric tun0 1"}},
      {"netsh that cannot start, and nothing else left",
       allNames({d}),
       [](fakeSys& s) { s.unstartable.insert(kAddCF); },
       {d},
       "",
       {kAddCF}},
      {"a template that cannot be passed safely is never run",
       allNames({doh("192.0.2.9", "dns.example", "/q\" & calc"), a,
                 doh("192.0.2.10", "evil example"), doh("192.0.2.11", "x.example", "/a{?dns}/b")}),
       none,
       {doh("192.0.2.9", "dns.example", "/q\" & calc"), doh("192.0.2.10", "evil example"),
        doh("192.0.2.11", "x.example", "/a{?dns}/b")},
       "",
       {"find tun0", "dns guid ipv4 servers=192.0.2.1 search=", "metric tun0 1"}},
      {"adapter gone: the registered template is taken back",
       allNames({a, d}),
       [](fakeSys& s) { s.adapterExists = false; },
       {},
       "the GUID of tun0: the interface does not exist",
       {kAddCF, "find tun0", "netsh dns delete encryption server=192.0.2.9"}},
      {"SetInterfaceDnsSettings failing: the adapter is cleared, the template taken back",
       allNames({d, v6}),
       [](fakeSys& s) { s.dnsErr = base::Error("the parameter is incorrect"); },
       {},
       "SetInterfaceDnsSettings: the parameter is incorrect",
       {kAddCF, "find tun0", "dns guid ipv4 servers=192.0.2.9 search=",
        "dns guid ipv6 servers=2001:db8::1 search=", "dns guid ipv4 servers= search=",
        "dns guid ipv6 servers= search=", "netsh dns delete encryption server=192.0.2.9"}},
      {"the metric failing",
       allNames({a}),
       [](fakeSys& s) { s.metricErr = base::Error("ifconfig: set metric on tun0: denied"); },
       {},
       "ifconfig: set metric on tun0: denied",
       {"find tun0", "dns guid ipv4 servers=192.0.2.1 search=", "metric tun0 1",
        "dns guid ipv4 servers= search=", "dns guid ipv6 servers= search="}},
  };
  for (const auto& c : cases) {
    fakeSys sys;
    c.setup(sys);
    Applied r = ApplyWindows(sys, "tun0", c.cfg);
    EXPECT_EQ(r.Skipped, c.skipped) << c.name;
    // No error reads as empty text, so a case with an empty err demands success.
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err) << c.name;
    EXPECT_EQ(sys.calls, c.calls) << c.name;
  }
}

// RevertWindows gets only the adapter's name, so the servers still set on it are what tells which
// templates to delete. They must therefore be listed before the adapter is cleared.
TEST(RevertWindows, TakesBackTemplatesOfListedServersAndClears) {
  fakeSys sys;
  // What netsh prints, with words that are not addresses and a repeat.
  sys.listed[false] =
      "\r\nConfiguration for interface \"tun0\"\r\n"
      "    Statically Configured DNS Servers:    192.0.2.1\r\n"
      "                                          192.0.2.9\r\n"
      "    Register with which suffix:           Primary only 192.0.2.1\r\n";
  // The zoned fe80::1%7 gets no delete command, as an address with a zone is not passed to netsh.
  sys.listed[true] = "Statically Configured DNS Servers: 2001:db8::1 fe80::1%7\n";
  ASSERT_TRUE(RevertWindows(sys, "tun0"));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{
                           "find tun0",
                           "netsh interface ipv4 show dnsservers name=17",
                           "netsh dns delete encryption server=192.0.2.1",
                           "netsh dns delete encryption server=192.0.2.9",
                           "netsh interface ipv6 show dnsservers name=17",
                           "netsh dns delete encryption server=2001:db8::1",
                           "dns guid ipv4 servers= search=",
                           "dns guid ipv6 servers= search=",
                       }));

  // A listing that fails contributes nothing; a failing delete is ignored;
  // the first failure of clearing is returned.
  fakeSys failing;
  failing.listed[true] = "2001:db8::1";
  // Both commands run and exit with 1, so this covers a bad exit code, not a program that cannot
  // start.
  failing.failingCommands = {"netsh interface ipv4 show dnsservers name=17",
                             "netsh dns delete encryption server=2001:db8::1"};
  // Only the IPv6 call returns this error, so clearing IPv4 succeeds first and the failure comes
  // from the last step.
  failing.dnsErr = base::Error("the parameter is incorrect");
  auto r = RevertWindows(failing, "tun0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SetInterfaceDnsSettings: the parameter is incorrect");
  // Every step is still tried: the failed IPv4 listing does not stop the IPv6 one, and the failed
  // delete does not stop the clearing.
  EXPECT_EQ(failing.calls, (std::vector<std::string>{
                               "find tun0",
                               "netsh interface ipv4 show dnsservers name=17",
                               "netsh interface ipv6 show dnsservers name=17",
                               "netsh dns delete encryption server=2001:db8::1",
                               "dns guid ipv4 servers= search=",
                               "dns guid ipv6 servers= search=",
                           }));

  // An adapter that is gone: success, and no netsh at all.
  fakeSys gone;
  gone.adapterExists = false;
  EXPECT_TRUE(RevertWindows(gone, "tun0"));
  // The lookup comes first because the listing commands need the adapter's index; when it finds
  // nothing, there is nothing to list or clear.
  EXPECT_EQ(gone.calls, std::vector<std::string>{"find tun0"});
}

}  // namespace
}  // namespace sysdns
