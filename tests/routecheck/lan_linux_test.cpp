// LAN over the real interface table, inside a network namespace the test
// makes.
#ifdef __linux__

#include <gtest/gtest.h>
#include <unistd.h>

#include "ifconfig/ifconfig.h"
#include "routecheck/routecheck.h"
#include "support/addrs.h"
#include "support/netns.h"

namespace routecheck {
namespace {

using testaddrs::P;

TEST(LANLinux, SubnetsOfTheInterface) {
  std::vector<netip::Prefix> got, loopback;
  const std::string why = netns::Run([&] {
    const int fd = netns::MakeTun("phys0");
    ASSERT_GE(fd, 0);
    for (const char* p : {"192.168.7.20/24", "10.3.0.1/32", "2001:db8:7::20/64"}) {
      ASSERT_TRUE(ifconfig::AddAddr("phys0", P(p)));
    }
    got = LAN("phys0");
    loopback = LAN("lo");
    close(fd);
  });
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(got, (std::vector<netip::Prefix>{P("192.168.7.0/24"), P("2001:db8:7::/64")}));
  EXPECT_TRUE(loopback.empty());
}

}  // namespace
}  // namespace routecheck

#endif  // __linux__
