#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "netip/netip.h"

namespace netip {
namespace {

// A failure is recorded but does not stop the test; the caller goes on with an invalid Addr, so
// the remaining rows still run.
Addr MustParse(std::string_view s) {
  auto a = Addr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s << ": " << a.error().Message();
  return a.value_or(Addr());
}

TEST(Addr, ParseAndPrint) {
  struct Case {
    std::string in, want;
    int bits;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.0.2.1", "192.0.2.1", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},     // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},           // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::ffff:c000:0201", "::ffff:192.0.2.1", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"fe80::1%%", "fe80::1%%", 128},
      {"::%1", "::%1", 128},
      {"::ffff:1.2.3.4%x", "::ffff:1.2.3.4%x", 128},
  };
  for (const auto& c : cases) {
    Addr a = MustParse(c.in);
    EXPECT_EQ(a.String(), c.want) << c.in;
    EXPECT_EQ(a.BitLen(), c.bits) << c.in;
    // The printed text must parse back to the same value, zone included.
    EXPECT_EQ(MustParse(a.String()), a) << c.in;
  }
}

TEST(Addr, ParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit)"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3.4x", R"(ParseAddr("1.2.3.4x"): unexpected character (at "x"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): IPv4 addresses cannot have a zone)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {":", R"(ParseAddr(":"): each colon-separated field must have at least one digit)"},
      {"1:2", R"(ParseAddr("1:2"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex )"
                  R"(digits)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"1:2:3:4:5:6:7:g", R"(ParseAddr("1:2:3:4:5:6:7:g"): each colon-separated field must )"
                          R"(have at least one digit (at "g"))"},
      {"::1.2.3", R"(ParseAddr("::1.2.3"): IPv4 address too short (at "1.2.3"))"},
      {"1:2:3:1.2.3.4", R"(ParseAddr("1:2:3:1.2.3.4"): embedded IPv4 address must replace the )"
                        R"(final 2 fields of the address (at "1.2.3.4"))"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7::1.2.3.4"): too many hex fields to fit an embedded IPv4 )"
       R"(at the end of the address (at "1.2.3.4"))"},
      {"fe80:1%eth0", R"(ParseAddr("fe80:1%eth0"): address string too short)"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    ASSERT_FALSE(a.has_value()) << c.in << " gave " << a->String();
    EXPECT_EQ(a.error().Message(), c.want);
  }
}

TEST(Addr, ZeroValueAndConstructors) {
  Addr zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), "invalid IP");
  EXPECT_TRUE(zero.Bytes().empty());
  // Three bytes fit neither address family, and the result is an invalid Addr, not an error.
  EXPECT_EQ(Addr::FromBytes(std::vector<std::uint8_t>{1, 2, 3}), Addr());

  Addr v4 = Addr::From4({192, 0, 2, 1});
  EXPECT_EQ(v4, MustParse("192.0.2.1"));
  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 takes no zone
  std::vector<std::uint8_t> four(v4.Bytes().begin(), v4.Bytes().end());
  EXPECT_EQ(four, (std::vector<std::uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(Addr::FromBytes(four), v4);

  Addr mapped = Addr::From16(v4.As16());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped.As4(), v4.As4());
  EXPECT_EQ(MustParse("::1").Unmap(), MustParse("::1"));
  EXPECT_EQ(MustParse("::1").As4(), (std::array<std::uint8_t, 4>{}));
}

TEST(Addr, Zones) {
  Addr a = MustParse("fe80::1%eth0");
  EXPECT_EQ(a.Zone(), "eth0");
  EXPECT_NE(a, MustParse("fe80::1"));
  // An empty zone removes the existing one.
  EXPECT_EQ(a.WithZone(""), MustParse("fe80::1"));
  EXPECT_EQ(a.WithZone("eth1").Zone(), "eth1");
  EXPECT_EQ(a.Zone(), "eth0");  // copies do not share changes
  EXPECT_EQ(a, MustParse("fe80::1").WithZone("eth0"));
  // The two zones were set in different ways, yet equal addresses must hash alike or lookups in
  // hashed containers would miss.
  EXPECT_EQ(a.Hash(), MustParse("fe80::1").WithZone("eth0").Hash());
}

TEST(Addr, Ordering) {
  // The invalid address comes first, then IPv4, then IPv6, by value within a family. Mapped
  // addresses sort among the IPv6 ones, here between ::1 and fe80::1. The zone matters only
  // between equal addresses, with no zone first: fe80::1%b still precedes fe80::2.
  std::vector<std::string> sorted = {
      "invalid IP",     "0.0.0.0", "1.2.3.4",   "10.0.0.1",  "::",      "::1",
      "::ffff:0.0.0.0", "fe80::1", "fe80::1%a", "fe80::1%b", "fe80::2",
  };
  std::vector<Addr> addrs;
  for (const auto& s : sorted) addrs.push_back(s == "invalid IP" ? Addr() : MustParse(s));
  // Starts from the reverse order, so the sort has to move the elements.
  std::vector<Addr> shuffled(addrs.rbegin(), addrs.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, addrs);

  std::unordered_set<Addr> set(addrs.begin(), addrs.end());
  EXPECT_EQ(set.size(), addrs.size());
}

TEST(Addr, NextPrev) {
  struct Case {
    std::string in, next, prev;
  } cases[] = {
      {"10.0.0.255", "10.0.1.0", "10.0.0.254"},
      {"255.255.255.255", "invalid IP", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", "invalid IP"},
      {"::", "::1", "invalid IP"},
      {"::ffff", "::1:0", "::fffe"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid IP",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  for (const auto& c : cases) {
    Addr a = MustParse(c.in);
    EXPECT_EQ(a.Next().String(), c.next) << c.in;
    EXPECT_EQ(a.Prev().String(), c.prev) << c.in;
  }
}

TEST(Addr, Classification) {
  constexpr unsigned kUnspecified = 1, kLoopback = 2, kMulticast = 4, kLinkLocalUnicast = 8,
                     kLinkLocalMulticast = 16, kPrivate = 32, kGlobalUnicast = 64;
  struct Case {
    std::string in;
    unsigned want;
  } cases[] = {
      {"0.0.0.0", kUnspecified},
      {"::", kUnspecified},
      {"127.0.0.1", kLoopback},
      {"127.255.0.9", kLoopback},
      {"::1", kLoopback},
      {"::ffff:127.0.0.1", kLoopback},
      {"224.0.0.1", kMulticast | kLinkLocalMulticast},
      {"239.1.1.1", kMulticast},
      {"ff02::1", kMulticast | kLinkLocalMulticast},
      {"ff05::1", kMulticast},
      {"169.254.1.1", kLinkLocalUnicast},
      {"fe80::1%eth0", kLinkLocalUnicast},
      {"febf::1", kLinkLocalUnicast},
      {"fec0::1", kGlobalUnicast},
      {"10.1.2.3", kPrivate | kGlobalUnicast},
      {"172.16.0.1", kPrivate | kGlobalUnicast},
      {"172.31.255.255", kPrivate | kGlobalUnicast},
      {"172.32.0.1", kGlobalUnicast},
      {"192.168.0.1", kPrivate | kGlobalUnicast},
      {"fd00::1", kPrivate | kGlobalUnicast},
      {"8.8.8.8", kGlobalUnicast},
      {"2001:db8::1", kGlobalUnicast},
      {"255.255.255.255", 0},  // broadcast
  };
  for (const auto& c : cases) {
    Addr a = MustParse(c.in);
    unsigned got = (a.IsUnspecified() ? kUnspecified : 0) | (a.IsLoopback() ? kLoopback : 0) |
                   (a.IsMulticast() ? kMulticast : 0) |
                   (a.IsLinkLocalUnicast() ? kLinkLocalUnicast : 0) |
                   (a.IsLinkLocalMulticast() ? kLinkLocalMulticast : 0) |
                   (a.IsPrivate() ? kPrivate : 0) | (a.IsGlobalUnicast() ? kGlobalUnicast : 0);
    EXPECT_EQ(got, c.want) << c.in;
  }
  Addr zero;
  // An invalid address belongs to none of these classes; in particular it is not the unspecified
  // address.
  EXPECT_FALSE(zero.IsUnspecified() || zero.IsLoopback() || zero.IsGlobalUnicast());
}

}  // namespace
}  // namespace netip
