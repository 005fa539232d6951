/*
 * Checks the pair of address and port: parsing, printing, ordering and error texts. IPv6 addresses
 * need square brackets around them and IPv4 addresses must not have them.
 */
#include <gtest/gtest.h>

#include <string>

#include "netip/netip.h"

namespace netip {
namespace {

// Falls back to an invalid Addr after recording the failure, so the test goes on.
Addr A(std::string_view s) {
  auto a = Addr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s << ": " << a.error().Message();
  return a.value_or(Addr());
}

TEST(AddrPort, ParseAndPrint) {
  // Leading zeros are accepted in the port, so 0080 reads as 80 and prints without them, unlike in
  // an IPv4 octet.
  struct Case {
    std::string in, want;
    std::uint16_t port;
  } cases[] = {
      {"192.0.2.1:443", "192.0.2.1:443", 443},
      {"0.0.0.0:0", "0.0.0.0:0", 0},
      {"[2001:DB8::1]:65535", "[2001:db8::1]:65535", 65535},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80", 80},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", 80},
      {"1.2.3.4:0080", "1.2.3.4:80", 80},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_TRUE(ap.has_value()) << c.in << ": " << ap.error().Message();
    EXPECT_EQ(ap->String(), c.want);
    EXPECT_EQ(ap->Port(), c.port);
    EXPECT_EQ(AddrPort::Parse(ap->String()).value(), *ap);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_LT(AddrPort(A("1.2.3.4"), 80), AddrPort(A("1.2.3.4"), 81));
  EXPECT_LT(AddrPort(A("1.2.3.4"), 81), AddrPort(A("1.2.3.5"), 80));
}

TEST(AddrPort, ParseErrors) {
  // 65535 is the highest port, so 65536 is refused like any other text that is not a port. Without
  // brackets ::1:80 is rejected, since the 80 could just as well be the last group of the address.
  // A bad address part carries the ParseAddr message inside the outer one, as for x:80.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.2.3.4", R"(ParseAddrPort("1.2.3.4"): not an ip:port)"},
      {"1.2.3.4:", R"(ParseAddrPort("1.2.3.4:"): invalid port)"},
      {"1.2.3.4:65536", R"(ParseAddrPort("1.2.3.4:65536"): invalid port (at "65536"))"},
      {"1.2.3.4:-1", R"(ParseAddrPort("1.2.3.4:-1"): invalid port (at "-1"))"},
      {"1.2.3.4:http", R"(ParseAddrPort("1.2.3.4:http"): invalid port (at "http"))"},
      {"::1:80", R"(ParseAddrPort("::1:80"): IPv6 addresses must be surrounded by square )"
                 R"(brackets)"},
      {"[1.2.3.4]:80", R"(ParseAddrPort("[1.2.3.4]:80"): square brackets can only be used )"
                       R"(with IPv6 addresses)"},
      {"[::1:80", R"(ParseAddrPort("[::1:80"): missing ])"},
      {"[::1]80", R"(ParseAddrPort("[::1]80"): missing ])"},
      {"[]:80", R"(ParseAddrPort("[]:80"): ParseAddr(""): unable to parse IP)"},
      {"x:80", R"(ParseAddrPort("x:80"): ParseAddr("x"): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_FALSE(ap.has_value()) << c.in << " gave " << ap->String();
    EXPECT_EQ(ap.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace netip
