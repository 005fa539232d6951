/*
 * Checks how a configuration is divided into the servers, skipped servers, DNS-over-TLS switch and
 * domains of a plan, without touching a system.
 */
#include "sysdns/resolved.h"

#include <gtest/gtest.h>

#include "sysdns/servers.h"

namespace sysdns {
namespace {

// The TLS switch covers the whole plan, so one TLS server pushes out the plain ones: {plain, tls,
// https} keeps only tls. HTTPS servers are skipped either way.
TEST(ResolvedPlan, Servers) {
  const Server plain = server("10.0.0.53");
  const Server plain5353 = server("10.0.0.54", Proto::kDNS, 5353);
  const Server tls = server("10.0.0.55", Proto::kTLS, 0, "dns.example");
  const Server https = server("10.0.0.56", Proto::kHTTPS, 0, "dns.example");
  const Server other = server("10.0.0.57", Proto::kOther);
  struct {
    std::vector<Server> in, want, skipped;
    bool tls;
  } cases[] = {
      {{plain, plain5353, https, other}, {plain, plain5353}, {https, other}, false},
      {{plain, tls, https}, {tls}, {plain, https}, true},
      {{https}, {}, {https}, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Servers = c.in;
    ResolvedPlan p = PlanResolved(cfg);
    EXPECT_EQ(p.Servers, c.want);
    EXPECT_EQ(p.Skipped, c.skipped);
    EXPECT_EQ(p.DNSOverTLS, c.tls);
  }
}

// The empty domain means every name: it sets the default route and becomes "." at the end.
// corp.example, in both lists, appears once, marked false like the search domains.
TEST(ResolvedPlan, Domains) {
  Config all;
  all.Domains = {"", "corp.example"};
  all.Search = {"corp.example", "lab.example"};
  ResolvedPlan p = PlanResolved(all);
  EXPECT_TRUE(p.DefaultRoute);
  EXPECT_EQ(p.Domains, (std::vector<ResolvedDomain>{
                           {"corp.example", false}, {"lab.example", false}, {".", true}}));

  // A domain missing from the search list is marked true: it routes queries but is not searched.
  Config split;
  split.Domains = {"corp.example"};
  p = PlanResolved(split);
  EXPECT_FALSE(p.DefaultRoute);
  EXPECT_EQ(p.Domains, (std::vector<ResolvedDomain>{{"corp.example", true}}));
}

}  // namespace
}  // namespace sysdns
