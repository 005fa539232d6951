#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "rules/rules.h"
#include "support/addrs.h"
#include "support/alloc_count.h"

namespace {

using rules::Action;
using testaddrs::A;
using testaddrs::P;

std::shared_ptr<const rules::Set> parse(const std::string& text) {
  auto got = rules::Parse(text);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? got->Set : nullptr;
}

std::string joined(const std::vector<netip::Prefix>& list) {
  return base::Join(list, " ");
}

TEST(Set, LookupAndExceptions) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, Action>> lookups;
    std::string v4, v6;  // Exceptions(false), Exceptions(true)
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8, direct\n10.1.0.0/16, proxy\nall, proxy\n",
       {{"10.1.2.3", Action::kProxy},
        {"10.2.0.1", Action::kDirect},
        {"8.8.8.8", Action::kProxy},
        {"::ffff:10.2.0.1", Action::kDirect},
        {"2001:db8::1", Action::kProxy}},
       "10.0.0.0/16 10.2.0.0/15 10.4.0.0/14 10.8.0.0/13 10.16.0.0/12 10.32.0.0/11 10.64.0.0/10 "
       "10.128.0.0/9",
       ""},
      {"0.0.0.0/0, direct\nall, proxy\n",
       {{"1.2.3.4", Action::kDirect},
        {"255.255.255.255", Action::kDirect},
        {"::1", Action::kProxy}},
       "0.0.0.0/0",
       ""},
      {"0.0.0.0/0, direct\n10.0.0.0/8, proxy\nall, proxy\n",
       {{"10.255.0.1", Action::kProxy}, {"11.0.0.0", Action::kDirect}},
       "0.0.0.0/5 8.0.0.0/7 11.0.0.0/8 12.0.0.0/6 16.0.0.0/4 32.0.0.0/3 64.0.0.0/2 128.0.0.0/1",
       ""},
      {"2001:db8::/32, proxy\n2001:db8:1::/48, direct\n192.0.2.1, proxy\nall, direct\n",
       {{"2001:db8::5", Action::kProxy},
        {"2001:db8:1::5", Action::kDirect},
        {"2001:db9::", Action::kDirect},
        {"192.0.2.1", Action::kProxy},
        {"192.0.2.2", Action::kDirect}},
       "192.0.2.1/32",
       "2001:db8::/48 2001:db8:2::/47 2001:db8:4::/46 2001:db8:8::/45 2001:db8:10::/44 "
       "2001:db8:20::/43 2001:db8:40::/42 2001:db8:80::/41 2001:db8:100::/40 2001:db8:200::/39 "
       "2001:db8:400::/38 2001:db8:800::/37 2001:db8:1000::/36 2001:db8:2000::/35 "
       "2001:db8:4000::/34 2001:db8:8000::/33"},
      // Rules with the fallback's own action change nothing.
      {"10.0.0.0/8, proxy\nall, proxy\n", {{"10.0.0.1", Action::kProxy}}, "", ""},
      {"all, direct\n", {{"10.0.0.1", Action::kDirect}, {"::", Action::kDirect}}, "", ""},
  };
  for (const auto& c : cases) {
    auto s = parse(c.text);
    ASSERT_TRUE(s);
    for (const auto& [addr, want] : c.lookups) {
      EXPECT_EQ(s->Lookup(A(addr.c_str())), want) << c.text << addr;
    }
    EXPECT_EQ(s->Lookup(netip::Addr()), s->Fallback());
    EXPECT_EQ(joined(s->Exceptions(false)), c.v4) << c.text;
    EXPECT_EQ(joined(s->Exceptions(true)), c.v6) << c.text;
  }
}

TEST(Set, LookupAllocatesNothing) {
  auto s = parse("10.0.0.0/8, direct\n2001:db8::/32, direct\nall, proxy\n");
  ASSERT_TRUE(s);
  const netip::Addr v4 = A("10.1.2.3"), v6 = A("2001:db8::1");
  const auto before = allocs::Count();
  int direct = 0;
  for (int i = 0; i < 100; i++) {
    direct += s->Lookup(v4) == Action::kDirect;
    direct += s->Lookup(v6) == Action::kDirect;
  }
  EXPECT_EQ(allocs::Count() - before, 0u);
  EXPECT_EQ(direct, 200);
}

// The trie against the definition: longest match by scanning every rule, and
// the exceptions as the plain binary trie (one node per bit) yields them.
class reference {
 public:
  reference(const std::vector<rules::Rule>& list, Action fallback, int width)
      : fallback_(fallback), width_(width) {
    nodes_.push_back({});
    for (const auto& r : list) {
      if (r.All || r.Prefix.Addr().BitLen() != width) continue;
      rules_.push_back(r);
      int n = 0;
      for (int d = 0; d < r.Prefix.Bits(); d++) {
        int b = bit(r.Prefix.Addr(), d);
        if (nodes_[n].child[b] == 0) {
          nodes_[n].child[b] = int(nodes_.size());
          nodes_.push_back({});
        }
        n = nodes_[n].child[b];
      }
      nodes_[n].action = r.Action;
    }
    if (rules_.empty()) nodes_.clear();
  }

  Action lookup(const netip::Addr& a) const {
    int best = -1;
    Action act = fallback_;
    for (const auto& r : rules_) {
      if (r.Prefix.Contains(a) && r.Prefix.Bits() > best) {
        best = r.Prefix.Bits();
        act = r.Action;
      }
    }
    return act;
  }

  std::vector<netip::Prefix> exceptions() const {
    std::vector<netip::Prefix> out;
    std::array<std::uint8_t, 16> path{};
    if (!nodes_.empty()) walk(0, 0, fallback_, path, out);
    return out;
  }

 private:
  struct node {
    int child[2] = {0, 0};
    Action action = Action::kNone;
  };
  static int bit(const netip::Addr& a, int d) { return (a.Bytes()[d / 8] >> (7 - d % 8)) & 1; }
  netip::Prefix prefix(const std::array<std::uint8_t, 16>& path, int len) const {
    if (width_ == 32)
      return netip::Prefix(netip::Addr::From4({path[0], path[1], path[2], path[3]}), len);
    return netip::Prefix(netip::Addr::From16(path), len);
  }
  static void setBit(std::array<std::uint8_t, 16>& path, int d, int b) {
    const auto m = std::uint8_t(0x80 >> (d % 8));
    path[d / 8] = b ? path[d / 8] | m : path[d / 8] & ~m;
  }
  void walk(int n, int d, Action inherited, std::array<std::uint8_t, 16>& path,
            std::vector<netip::Prefix>& out) const {
    const Action eff = nodes_[n].action != Action::kNone ? nodes_[n].action : inherited;
    const auto& ch = nodes_[n].child;
    if (ch[0] == 0 && ch[1] == 0) {
      if (eff != fallback_) out.push_back(prefix(path, d));
      return;
    }
    for (int b = 0; b < 2; b++) {
      setBit(path, d, b);
      if (ch[b] != 0) {
        walk(ch[b], d + 1, eff, path, out);
      } else if (eff != fallback_) {
        out.push_back(prefix(path, d + 1));
      }
    }
    setBit(path, d, 0);
  }

  Action fallback_;
  int width_;
  std::vector<rules::Rule> rules_;
  std::vector<node> nodes_;
};

// Random nested prefixes near a few seeds, so that rules hold one another and
// paths fold and fork at every depth.
TEST(Set, MatchesTheReference) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 60; round++) {
    const bool v6 = round % 2 == 1;
    const int width = v6 ? 128 : 32;
    std::array<std::uint8_t, 16> seed{};
    for (auto& b : seed) b = std::uint8_t(rng());
    auto near = [&] {
      auto b = seed;
      const int flips = int(rng() % 4);
      for (int f = 0; f < flips; f++) b[rng() % (width / 8)] ^= std::uint8_t(1u << (rng() % 8));
      return v6 ? netip::Addr::From16(b) : netip::Addr::From4({b[0], b[1], b[2], b[3]});
    };
    std::string text;
    const int count = 1 + int(rng() % 40);
    for (int i = 0; i < count; i++) {
      auto p = near().PrefixOf(int(rng() % (width + 1)));
      text += p->String() + (rng() % 2 ? ", proxy\n" : ", direct\n");
    }
    text += rng() % 2 ? "all, proxy\n" : "all, direct\n";
    auto s = parse(text);
    ASSERT_TRUE(s);
    const reference ref(s->Rules(), s->Fallback(), width);
    ASSERT_EQ(joined(s->Exceptions(v6)), joined(ref.exceptions())) << text;
    for (int i = 0; i < 200; i++) {
      const netip::Addr a = near();
      ASSERT_EQ(s->Lookup(a), ref.lookup(a)) << text << a.String();
    }
    // At most two nodes per rule besides the root.
    EXPECT_LE(s->NodeCount(), 2 * s->Rules().size() + 1);
  }
}

}  // namespace
