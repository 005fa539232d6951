// The routing-table operations against the system's own IP helper functions,
// the reading ones only: what they find must agree among themselves, and
// names the system does not know fail clearly. Nothing here changes the
// machine.
#ifdef _WIN32

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ifconfig/ifconfig.h"
#include "support/addrs.h"

namespace ifconfig {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testaddrs::A;
using testaddrs::P;

TEST(IfconfigWindows, DefaultRouteAgreesWithTheRoutingTable) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto holders = RouteInterfaces(v6 ? P("::/0") : P("0.0.0.0/0"));
    ASSERT_TRUE(holders) << holders.error().Message();
    auto iface = DefaultInterface(v6, "");
    if (holders->empty()) {
      ASSERT_FALSE(iface);
      EXPECT_TRUE(iface.error().Is(kNoDefaultRoute));
      continue;
    }
    // The machine's default route leaves by an interface that is up.
    ASSERT_TRUE(iface) << iface.error().Message();
    EXPECT_THAT(*holders, Contains(*iface));
    auto gw = DefaultGateway(v6, *iface);
    ASSERT_TRUE(gw) << gw.error().Message();
    if (gw->IsValid()) {
      EXPECT_EQ(gw->Is6(), v6);
    }
    auto other = DefaultInterface(v6, *iface);
    if (other) {
      EXPECT_NE(*other, *iface);
    }

    auto addrs = Addrs(*iface);
    ASSERT_TRUE(addrs) << addrs.error().Message();
  }
}

TEST(IfconfigWindows, UnknownInterfacesFailBeforeAnyChange) {
  const netip::Prefix none[] = {P("10.9.0.2/32")};
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {DefaultGateway(false, "vl-no-such-if").error().Message(),
       "ifconfig: default gateway on vl-no-such-if: ConvertInterfaceAliasToLuid: "},
      {AddRoute("vl-no-such-if", P("10.9.0.0/16")).error().Message(),
       "ifconfig: add route 10.9.0.0/16 on vl-no-such-if: ConvertInterfaceAliasToLuid: "},
      {AddHostRoute(P("10.9.0.1/32"), A("192.0.2.1"), "vl-no-such-if").error().Message(),
       "ifconfig: add host route 10.9.0.1/32 on vl-no-such-if: ConvertInterfaceAliasToLuid: "},
      {SetAddrs("vl-no-such-if", none).error().Message(),
       "ifconfig: set addresses on vl-no-such-if: ConvertInterfaceAliasToLuid: "},
      {SetMTU("vl-no-such-if", 1280).error().Message(),
       "ifconfig: set MTU on vl-no-such-if: ConvertInterfaceAliasToLuid: "},
      {SetMetric(std::string("eth0\0x", 6), 1).error().Message(), "ifconfig: set metric on eth0"},
      {DeleteRoute("", P("10.9.0.0/16")).error().Message(),
       "ifconfig: delete route 10.9.0.0/16 on : ConvertInterfaceAliasToLuid: "},
  };
  for (const auto& c : cases) EXPECT_THAT(c.got, StartsWith(c.want));
}

// Removing a route that does not exist changes nothing; where the system
// lacks the function (Wine), the operation fails naming it.
TEST(IfconfigWindows, MissingFunctionsFailTheOperationNamingThem) {
  auto holders = RouteInterfaces(P("0.0.0.0/0"));
  ASSERT_TRUE(holders) << holders.error().Message();
  if (holders->empty()) GTEST_SKIP() << "no interface with a default route to name";
  const std::string iface = holders->front();
  auto r = DeleteRoute(iface, P("198.51.100.254/32"));
  HMODULE lib = GetModuleHandleW(L"iphlpapi.dll");
  if (lib != nullptr && GetProcAddress(lib, "DeleteIpForwardEntry2") != nullptr) {
    EXPECT_TRUE(r) << r.error().Message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("DeleteIpForwardEntry2: "));
  }
}

}  // namespace
}  // namespace ifconfig

#endif  // _WIN32
