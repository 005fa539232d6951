/*
 * Checks how advertised address ranges become prefixes, and how those prefixes, the locally
 * allowed ones and the assigned addresses become the tunnel's routes. The small helpers turn text
 * into addresses, ranges and lists, and text() joins a result back into one string, so comparing
 * strings checks order and duplicates as well as content. The tests climb from a single range
 * through halving, sorting and coverage to complete route lists. They share no state, and the one
 * that uses random numbers has a fixed seed.
 */
#include "engine/routes.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace {

using capsule::RouteRange;
using netip::Prefix;

// Takes the parsed value without checking it, so it is meant for valid literals only; pfx below
// does the same.
netip::Addr ip(std::string_view s) {
  return *netip::Addr::Parse(s);
}
Prefix pfx(std::string_view s) {
  return *Prefix::Parse(s);
}

std::vector<Prefix> pfxs(std::initializer_list<std::string_view> list) {
  std::vector<Prefix> out;
  for (auto s : list) out.push_back(pfx(s));
  return out;
}

RouteRange range(std::string_view start, std::string_view end, std::uint8_t proto = 0) {
  return RouteRange{ip(start), ip(end), proto};
}

// Joins the prefixes with single spaces in list order. An empty list gives an empty string, which
// is how the tables write "no prefixes".
std::string text(const std::vector<Prefix>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

TEST(RangePrefixes, Table) {
  struct Case {
    std::string start, end, want;
  };
  // In the first case .1 is odd and stands alone as a /32, .2 starts a /31, and .4 could start a
  // /30 but that would reach .7, past the end, so it gets a /31 and .6 is left as a /32. Reversed
  // ends, mixed families and an IPv4-mapped IPv6 start paired with an IPv4 end all give no
  // prefixes.
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.6", "10.0.0.1/32 10.0.0.2/31 10.0.0.4/31 10.0.0.6/32"},
      {"10.0.0.0", "10.0.0.255", "10.0.0.0/24"},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
      {"10.0.0.7", "10.0.0.7", "10.0.0.7/32"},
      {"255.255.255.254", "255.255.255.255", "255.255.255.254/31"},
      {"10.0.0.255", "10.0.1.0", "10.0.0.255/32 10.0.1.0/32"},
      {"0.0.0.1", "255.255.255.254",
       "0.0.0.1/32 0.0.0.2/31 0.0.0.4/30 0.0.0.8/29 0.0.0.16/28 0.0.0.32/27 0.0.0.64/26 "
       "0.0.0.128/25 0.0.1.0/24 0.0.2.0/23 0.0.4.0/22 0.0.8.0/21 0.0.16.0/20 0.0.32.0/19 "
       "0.0.64.0/18 0.0.128.0/17 0.1.0.0/16 0.2.0.0/15 0.4.0.0/14 0.8.0.0/13 0.16.0.0/12 "
       "0.32.0.0/11 0.64.0.0/10 0.128.0.0/9 1.0.0.0/8 2.0.0.0/7 4.0.0.0/6 8.0.0.0/5 16.0.0.0/4 "
       "32.0.0.0/3 64.0.0.0/2 128.0.0.0/2 192.0.0.0/3 224.0.0.0/4 240.0.0.0/5 248.0.0.0/6 "
       "252.0.0.0/7 254.0.0.0/8 255.0.0.0/9 255.128.0.0/10 255.192.0.0/11 255.224.0.0/12 "
       "255.240.0.0/13 255.248.0.0/14 255.252.0.0/15 255.254.0.0/16 255.255.0.0/17 "
       "255.255.128.0/18 255.255.192.0/19 255.255.224.0/20 255.255.240.0/21 255.255.248.0/22 "
       "255.255.252.0/23 255.255.254.0/24 255.255.255.0/25 255.255.255.128/26 "
       "255.255.255.192/27 255.255.255.224/28 255.255.255.240/29 255.255.255.248/30 "
       "255.255.255.252/31 255.255.255.254/32"},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0"},
      {"2001:db8::", "2001:db8::ffff:ffff:ffff:ffff", "2001:db8::/64"},
      {"2001:db8::ffff:ffff:ffff:ffff", "2001:db8:0:1::1",
       "2001:db8::ffff:ffff:ffff:ffff/128 "
       "2001:db8:0:1::/127"},
      {"10.0.0.9", "10.0.0.1", ""},
      {"10.0.0.1", "2001:db8::1", ""},
      {"::ffff:10.0.0.1", "10.0.0.2", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(engine::rangePrefixes(ip(c.start), ip(c.end))), c.want)
        << c.start << "-" << c.end;
  }
  EXPECT_TRUE(engine::rangePrefixes(netip::Addr(), netip::Addr()).empty());
}

// Against a plain integer version of the same greedy cover on random IPv4
// ranges: the same blocks, each aligned, contiguous from start to end.
TEST(RangePrefixes, MatchesIntegerCover) {
  // The constant seed gives the same 300 ranges on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto addr = [](std::uint32_t v) {
    return netip::Addr::From4(
        {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  for (int i = 0; i < 300; i++) {
    // Odd rounds make short ranges of at most 5,000 addresses, even rounds ranges of any length.
    // Near the top of the address space the sum can wrap below a, and the swap puts the ends back
    // in order.
    std::uint32_t a = rng(), b = i % 2 ? a + rng() % 5000 : std::uint32_t(rng());
    if (b < a) std::swap(a, b);
    std::vector<Prefix> want;
    for (std::uint64_t s = a; s <= b;) {
      int bits = 32;
      while (bits > 0) {
        // This is the size of the block one bit shorter than the current one. For 4 to 6 at 32
        // bits it is 2, which is aligned and fits; at 31 bits it is 4, which would reach 7, so the
        // block stays a /31.
        std::uint64_t size = std::uint64_t(1) << (33 - bits);
        if (s % size != 0 || s + size - 1 > b) break;
        bits--;
      }
      want.push_back(Prefix(addr(std::uint32_t(s)), bits));
      s += std::uint64_t(1) << (32 - bits);
    }
    ASSERT_EQ(engine::rangePrefixes(addr(a), addr(b)), want)
        << addr(a).String() << "-" << addr(b).String();
  }
}

TEST(Split, Table) {
  struct Case {
    std::string in, lo, hi;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"},
      {"::/0", "::/1", "8000::/1"},
      {"10.0.0.0/8", "10.0.0.0/9", "10.128.0.0/9"},
      {"10.1.2.3/8", "10.0.0.0/9", "10.128.0.0/9"},
      {"10.0.0.6/31", "10.0.0.6/32", "10.0.0.7/32"},
      {"2001:db8::/32", "2001:db8::/33", "2001:db8:8000::/33"},
      {"2001:db8::/127", "2001:db8::/128", "2001:db8::1/128"},
  };
  for (const auto& c : cases) {
    auto [lo, hi] = engine::split(pfx(c.in));
    EXPECT_EQ(lo, pfx(c.lo)) << c.in;
    EXPECT_EQ(hi, pfx(c.hi)) << c.in;
  }
  auto h4 = engine::halves(pfx("0.0.0.0/0"));
  EXPECT_EQ(text({h4.begin(), h4.end()}), "0.0.0.0/1 128.0.0.0/1");
  auto h6 = engine::halves(pfx("::/0"));
  EXPECT_EQ(text({h6.begin(), h6.end()}), "::/1 8000::/1");
  // A single address has no halves, so split returns invalid prefixes and callers have to check
  // for them.
  auto none = engine::split(pfx("10.0.0.1/32"));
  EXPECT_FALSE(none[0].IsValid());
}

TEST(PrefixOrder, NetworkThenLengthThenAddress) {
  auto sorted =
      engine::sortedPrefixes(pfxs({"2001:db8::/32", "10.0.0.0/8", "9.0.0.0/16", "10.0.0.5/8",
                                   "10.0.0.0/16", "::/1", "10.0.0.0/8", "0.0.0.0/1"}));
  EXPECT_EQ(text(sorted),
            "0.0.0.0/1 9.0.0.0/16 10.0.0.0/8 10.0.0.0/8 10.0.0.5/8 10.0.0.0/16 ::/1 "
            "2001:db8::/32");
}

TEST(AdvertisedPrefixes, AllProtocolRangesOnly) {
  std::vector<RouteRange> ranges = {
      range("10.0.0.0", "10.0.0.255", 6), range("192.168.0.0", "192.168.255.255"),
      range("10.0.0.1", "10.0.0.2"), range("2001:db8::", "2001:db8::1", 17)};
  EXPECT_EQ(text(engine::advertisedPrefixes(ranges)), "192.168.0.0/16 10.0.0.1/32 10.0.0.2/32");
}

TEST(Covered, Table) {
  struct Case {
    std::string prefix;
    std::vector<Prefix> list;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", pfxs({"10.0.0.0/8"}), true},
      {"10.1.0.0/16", pfxs({"10.0.0.0/8"}), true},
      {"10.0.0.0/8", pfxs({"10.0.0.0/9", "10.128.0.0/9"}), true},
      {"10.0.0.0/8", pfxs({"10.128.0.0/9", "10.0.0.0/10", "10.64.0.0/10"}), true},
      {"10.0.0.0/8", pfxs({"10.0.0.0/9"}), false},
      {"10.0.0.0/8", pfxs({"10.0.0.0/9", "10.128.0.0/10", "10.192.0.0/11"}), false},
      {"10.0.0.0/30", pfxs({"10.0.0.0/32", "10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32"}), true},
      {"10.0.0.0/30", pfxs({"10.0.0.0/32", "10.0.0.1/32", "10.0.0.3/32"}), false},
      {"0.0.0.0/0", pfxs({"0.0.0.0/1", "128.0.0.0/1"}), true},
      {"0.0.0.0/0", pfxs({"::/0"}), false},
      {"2001:db8::/32", pfxs({"0.0.0.0/0"}), false},
      {"2001:db8::/32", pfxs({"2001:db8::/33", "2001:db8:8000::/33"}), true},
      {"192.168.0.0/16", {}, false},
      {"192.168.0.0/16", pfxs({"10.0.0.0/8", "172.16.0.0/12"}), false},
      {"10.1.0.0/16", pfxs({"10.9.9.9/8"}), true},  // host bits set in the list
      {"10.0.0.0/8", pfxs({"10.0.0.0/9", "10.0.0.0/10", "10.64.0.0/9"}), false},
      {"::/0", pfxs({"::/1", "8000::/1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}), true},
      {"ffff::/16", pfxs({"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::covered(pfx(c.prefix), c.list), c.want) << c.prefix << " in " << text(c.list);
  }
}

// The 32 /6 blocks of ::/1, each cut into its first and last address and
// the 242 prefixes between: 7,808 pieces.
TEST(Covered, APrefixCutIntoThousandsOfPieces) {
  std::vector<Prefix> pieces;
  for (int i = 0; i < 32; i++) {
    std::array<std::uint8_t, 16> first{}, last{};
    // The index fills the top six bits of the first byte and leaves two for the block itself.
    // Block 1 runs from 04:: to the last address starting with 07, and block 31 ends at 7f, the
    // end of ::/1.
    first[0] = std::uint8_t(i << 2);
    last.fill(0xff);
    last[0] = std::uint8_t(i << 2 | 3);
    netip::Addr a = netip::Addr::From16(first), b = netip::Addr::From16(last);
    pieces.push_back(Prefix(a, 128));
    // Taking one address off each end forces the longest possible cover: 121 prefixes growing from
    // the start and 121 shrinking towards the end.
    auto mid = engine::rangePrefixes(a.Next(), b.Prev());
    pieces.insert(pieces.end(), mid.begin(), mid.end());
    pieces.push_back(Prefix(b, 128));
  }
  EXPECT_TRUE(engine::covered(pfx("::/1"), pieces));
  EXPECT_FALSE(engine::covered(pfx("::/0"), pieces));
  // Each block adds 244 pieces, so index 5000 lies 120 places into block 20, which starts at
  // 4,880. The gap is therefore inside the run, not at either end.
  pieces.erase(pieces.begin() + 5000);
  EXPECT_FALSE(engine::covered(pfx("::/1"), pieces));
}

TEST(NotRouted, AllowedAgainstAdvertised) {
  std::vector<RouteRange> halvesOf10 = {range("10.0.0.0", "10.127.255.255"),
                                        range("10.128.0.0", "10.255.255.255")};
  EXPECT_TRUE(engine::notRouted(halvesOf10, pfxs({"10.0.0.0/8"})).empty());
  std::vector<RouteRange> lowHalf = {range("10.0.0.0", "10.127.255.255")};
  // Only the /8 reaches beyond the advertised low half, and it is reported with its host bits
  // cleared. The /9 and the /12 lie inside that half and count as routed.
  EXPECT_EQ(text(engine::notRouted(lowHalf, pfxs({"10.1.2.3/8", "10.0.0.0/9", "10.0.0.0/12"}))),
            "10.0.0.0/8");
  std::vector<RouteRange> tcpOnly = {range("10.0.0.0", "10.255.255.255", 6)};
  EXPECT_EQ(text(engine::notRouted(tcpOnly, pfxs({"10.0.0.0/8"}))), "10.0.0.0/8");
  std::vector<RouteRange> all = {range("0.0.0.0", "255.255.255.255")};
  EXPECT_EQ(text(engine::notRouted(all, pfxs({"192.168.0.0/16", "2001:db8::/32"}))),
            "2001:db8::/32");
}

TEST(OwnSubnets, LongestAdvertisedPrefixHoldingTheAddress) {
  std::vector<RouteRange> ranges = {
      range("0.0.0.0", "255.255.255.255"), range("10.0.0.0", "10.255.255.255"),
      range("10.8.0.0", "10.8.0.255"), range("10.9.0.0", "10.9.255.255", 6),
      range("2001:db8::", "2001:db8::ffff:ffff:ffff:ffff")};
  EXPECT_EQ(text(engine::ownSubnets(ranges, pfxs({"10.8.0.2/32", "10.9.0.2/32", "192.0.2.1/32",
                                                  "2001:db8::2/128", "10.8.0.0/24"}))),
            "10.8.0.0/24 10.0.0.0/8 2001:db8::/64 10.8.0.0/24");
  EXPECT_TRUE(engine::ownSubnets(ranges, {}).empty());
}

TEST(RoutePrefixes, Table) {
  const std::vector<RouteRange> defaultAnd10 = {range("0.0.0.0", "255.255.255.255"),
                                                range("10.0.0.0", "10.255.255.255")};
  const auto assigned = pfxs({"10.8.0.2/32"});
  using Local = std::optional<std::vector<Prefix>>;
  // The optional has three meanings: no value uses the advertised routes, an empty list keeps just
  // the own subnet, and a filled list adds the allowed prefixes to it. Local(std::in_place) makes
  // the empty list; plain braces would mean no value.
  struct Case {
    std::string name;
    std::vector<RouteRange> ranges;
    Local local;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"advertised, default as halves", defaultAnd10, std::nullopt,
       "0.0.0.0/1 10.0.0.0/8 128.0.0.0/1"},
      {"allowed routes keep the own subnet, not the default", defaultAnd10,
       pfxs({"192.168.0.0/16"}), "10.0.0.0/8 192.168.0.0/16"},
      {"server routes off keep the own subnet only", defaultAnd10, Local(std::in_place),
       "10.0.0.0/8"},
      {"no advertised range holds the address",
       {range("192.0.2.0", "192.0.2.255")},
       Local(std::in_place),
       ""},
      {"allowed default as halves, host bits cleared",
       {},
       pfxs({"0.0.0.0/0", "172.16.5.1/12"}),
       "0.0.0.0/1 128.0.0.0/1 172.16.0.0/12"},
      {"duplicates once",
       {range("10.0.0.0", "10.0.0.255"), range("10.0.0.0", "10.0.0.255"),
        range("10.0.0.0", "10.0.0.127")},
       std::nullopt,
       "10.0.0.0/24 10.0.0.0/25"},
      {"tcp only installs nothing", {range("0.0.0.0", "255.255.255.255", 6)}, std::nullopt, ""},
      {"ipv6 default",
       {range("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
       std::nullopt,
       "::/1 8000::/1"},
      {"allowed equal to own subnet once", defaultAnd10, pfxs({"10.0.0.0/8", "10.0.0.0/8"}),
       "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(engine::routePrefixes(c.ranges, c.local, assigned)), c.want) << c.name;
  }
}

TEST(FullTunnel, BothHalvesOfOneFamily) {
  EXPECT_TRUE(engine::fullTunnel(pfxs({"0.0.0.0/1", "10.0.0.0/8", "128.0.0.0/1"})));
  EXPECT_TRUE(engine::fullTunnel(pfxs({"::/1", "8000::/1"})));
  EXPECT_FALSE(engine::fullTunnel(pfxs({"0.0.0.0/1", "8000::/1"})));
  EXPECT_FALSE(engine::fullTunnel(pfxs({"0.0.0.0/0"})));
  EXPECT_FALSE(engine::fullTunnel(pfxs({"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/2"})));
  EXPECT_FALSE(engine::fullTunnel({}));
}

}  // namespace
