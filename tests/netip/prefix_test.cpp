#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netip/netip.h"

namespace netip {
namespace {

// Records a parse failure and returns an invalid Prefix, which lets the other rows of a table run.
Prefix P(std::string_view s) {
  auto p = Prefix::Parse(s);
  EXPECT_TRUE(p.has_value()) << s << ": " << p.error().Message();
  return p.value_or(Prefix());
}

Addr A(std::string_view s) {
  auto a = Addr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s << ": " << a.error().Message();
  return a.value_or(Addr());
}

TEST(Prefix, ParseKeepsHostBits) {
  struct Case {
    std::string in, want, masked, last;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", "10.255.255.255"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", "255.255.255.255"},
      {"192.0.2.77/32", "192.0.2.77/32", "192.0.2.77/32", "192.0.2.77"},
      {"192.0.2.77/27", "192.0.2.77/27", "192.0.2.64/27", "192.0.2.95"},
      {"2001:DB8::1/32", "2001:db8::1/32", "2001:db8::/32",
       "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::/0", "::/0", "::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fe80::1:2/127", "fe80::1:2/127", "fe80::1:2/127", "fe80::1:3"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104",
       "::ffff:10.255.255.255"},
  };
  for (const auto& c : cases) {
    Prefix p = P(c.in);
    EXPECT_EQ(p.String(), c.want);
    EXPECT_EQ(p.Masked().String(), c.masked);
    EXPECT_EQ(p.LastAddr().String(), c.last);
    // The round trip compares unmasked values, so the host bits have to survive printing as well.
    EXPECT_EQ(P(p.String()), p);
    // PrefixOf clears the host bits itself, unlike parsing.
    EXPECT_EQ(p.Addr().PrefixOf(p.Bits()).value(), p.Masked());
  }
}

TEST(Prefix, ParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10.0.0.0", R"(ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0/8", R"(ParsePrefix("10.0.0/8"): ParseAddr("10.0.0"): IPv4 address too short)"},
      {"10.0.0.0/", R"(ParsePrefix("10.0.0.0/"): bad bits after slash)"},
      {"10.0.0.0/08", R"(ParsePrefix("10.0.0.0/08"): bad bits after slash (at "08"))"},
      {"10.0.0.0/+8", R"(ParsePrefix("10.0.0.0/+8"): bad bits after slash (at "+8"))"},
      {"10.0.0.0/8/8", R"(ParsePrefix("10.0.0.0/8/8"): ParseAddr("10.0.0.0/8"): unexpected )"
                       R"(character (at "/8"))"},
      {"10.0.0.0/33", R"(ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/129", R"(ParsePrefix("::/129"): prefix length out of range)"},
      {"::/99999999999", R"(ParsePrefix("::/99999999999"): prefix length out of range)"},
      {"fe80::%eth0/64", R"(ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a )"
                         R"(prefix)"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    ASSERT_FALSE(p.has_value()) << c.in << " gave " << p->String();
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(Prefix, Construction) {
  EXPECT_FALSE(Prefix().IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // The constructor reports no error; a length outside the family's range or an invalid address
  // shows only through IsValid.
  EXPECT_FALSE(Prefix(A("10.0.0.1"), 33).IsValid());
  EXPECT_FALSE(Prefix(A("10.0.0.1"), -1).IsValid());
  EXPECT_FALSE(Prefix(Addr(), 0).IsValid());
  EXPECT_EQ(Prefix(A("fe80::1%eth0"), 64).Addr(), A("fe80::1"));  // zone dropped
  EXPECT_TRUE(P("10.0.0.1/32").IsSingleIP());
  EXPECT_FALSE(P("10.0.0.1/31").IsSingleIP());

  // Drops the zone and keeps the top 10 bits, which hold the fe80 start, so the final 1 is
  // cleared.
  EXPECT_EQ(A("fe80::1%eth0").PrefixOf(10).value().String(), "fe80::/10");
  EXPECT_EQ(A("10.0.0.1").PrefixOf(33).error().Message(), "prefix length 33 too large for IPv4");
  // PrefixOf returns an error for a bad length, where the constructor gives an invalid prefix.
  EXPECT_FALSE(A("::1").PrefixOf(-1).has_value());
  // An invalid address is no error here: the call succeeds and hands back an invalid prefix.
  EXPECT_FALSE(Addr().PrefixOf(0).value().IsValid());
  EXPECT_FALSE(Prefix().Masked().IsValid());
  EXPECT_FALSE(Prefix().LastAddr().IsValid());
}

TEST(Prefix, Contains) {
  struct Case {
    std::string prefix, addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix do not matter
      {"10.0.0.0/8", "11.0.0.0", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},  // no unmapping
      {"::/0", "1.2.3.4", false},
      {"::ffff:0.0.0.0/96", "1.2.3.4", false},
      {"192.0.2.64/27", "192.0.2.95", true},
      {"192.0.2.64/27", "192.0.2.96", false},
      {"192.0.2.64/27", "192.0.2.63", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses never match
      {"1.2.3.4/32", "1.2.3.4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.prefix).Contains(A(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(Prefix().Contains(A("1.2.3.4")));
  // Even a prefix of length 0 does not take in the invalid address.
  EXPECT_FALSE(P("0.0.0.0/0").Contains(Addr()));
}

TEST(Prefix, Overlaps) {
  // Two prefixes overlap when they agree in as many leading bits as the shorter one has. 2001:db8
  // and 2001:db9 differ in bit 32 alone, so a /31 covers both while two /32s stay apart.
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.2.0.0/16", false},
      {"10.1.0.0/16", "10.1.255.255/32", true},
      {"0.0.0.0/0", "192.0.2.0/24", true},
      {"0.0.0.0/0", "::/0", false},
      {"2001:db8::/32", "2001:db9::/32", false},
      {"2001:db8::/31", "2001:db9::/32", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.a).Overlaps(P(c.b)), c.want) << c.a << " " << c.b;
    // The answer must not depend on which prefix is asked, so each row is tried both ways round.
    EXPECT_EQ(P(c.b).Overlaps(P(c.a)), c.want) << c.b << " " << c.a;
  }
  EXPECT_FALSE(Prefix().Overlaps(P("0.0.0.0/0")));
}

TEST(Prefix, Ordering) {
  std::vector<std::string> sorted = {"0.0.0.0/0", "10.0.0.0/8", "11.0.0.0/8",   "10.0.0.0/16",
                                     "::/0",      "::/64",      "2001:db8::/64"};
  std::vector<Prefix> want;
  want.push_back(Prefix());
  for (const auto& s : sorted) want.push_back(P(s));
  std::vector<Prefix> got(want.rbegin(), want.rend());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // Both cover the same range, but they differ in host bits; compare the masked forms to ask about
  // the range.
  EXPECT_NE(P("10.0.0.1/8"), P("10.0.0.0/8"));
  EXPECT_EQ(std::hash<Prefix>{}(P("10.0.0.0/8")), std::hash<Prefix>{}(P("10.0.0.0/8")));
}

}  // namespace
}  // namespace netip
