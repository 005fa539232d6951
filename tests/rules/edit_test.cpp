#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/rules.h"
#include "support/addrs.h"

namespace {

using rules::Action;
using testaddrs::P;

// The user's text, with CRLF line ends, comments and blank lines around the
// fallback; additions land right above the fallback line with LF ends.
const std::string kText =
    "# office\r\n"
    "10.0.0.0/8, direct\r\n"
    "\r\n"
    "# the rest\r\n"
    "ALL , proxy # last\r\n"
    "# trailer";

TEST(Append, InsertsAboveTheFallbackKeepingEverythingElse) {
  struct Case {
    std::string name;
    std::vector<netip::Prefix> prefixes;
    Action action;
    std::string want;
    int added;
  };
  const std::vector<Case> cases = {
      {"new prefixes, masked, each once",
       {P("192.0.2.7/24"), P("2001:db8::/32"), P("192.0.2.0/24")},
       Action::kDirect,
       "# office\r\n10.0.0.0/8, direct\r\n\r\n# the rest\r\n"
       "192.0.2.0/24, direct\n2001:db8::/32, direct\n"
       "ALL , proxy # last\r\n# trailer",
       2},
      {"a prefix held with the other action stays as it is",
       {P("10.1.2.3/8")},
       Action::kProxy,
       kText,
       0},
      {"nothing given", {}, Action::kProxy, kText, 0},
  };
  for (const auto& c : cases) {
    auto got = rules::Append(kText, c.prefixes, c.action);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Text, c.want) << c.name;
    EXPECT_EQ(got->Added, c.added) << c.name;
    EXPECT_TRUE(rules::Parse(got->Text)) << c.name;
  }
}

TEST(Append, Failures) {
  auto bad = rules::Append("10.0.0.0/8 direct\nall, proxy\n", {}, Action::kDirect);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "line 1: \"10.0.0.0/8 direct\": a rule is <prefix or address>, proxy|direct");
  std::vector<netip::Prefix> invalid = {netip::Prefix()};
  EXPECT_FALSE(rules::Append("all, proxy\n", invalid, Action::kDirect));
  std::vector<netip::Prefix> one = {P("10.0.0.0/8")};
  EXPECT_FALSE(rules::Append("all, proxy\n", one, Action::kNone));
}

TEST(Merge, Table) {
  struct Case {
    std::string name, text, other, want;  // want empty: an error with the message in err
    int added;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the other file's new rules with their own actions, in its order",
       "10.0.0.0/8, direct\nall, proxy\n",
       "192.0.2.1, proxy\n10.9.0.0/8, proxy\n2001:db8::/32, direct\nall, direct\n",
       "10.0.0.0/8, direct\n192.0.2.1/32, proxy\n2001:db8::/32, direct\nall, proxy\n", 2, ""},
      {"a file without fallback merges; the added fallback is not copied", "all, direct",
       "# list\n10.0.0.0/8, proxy\n192.0.2.0/24, direct",
       "10.0.0.0/8, proxy\n192.0.2.0/24, direct\nall, direct", 2, ""},
      {"nothing new: the text unchanged", kText, "10.0.0.0/8, proxy\n", kText, 0, ""},
      {"another error of the other file fails", "all, proxy\n", "10.0.0.0/8, nowhere\n", "", 0,
       "line 1: \" nowhere\": the action is proxy or direct"},
      {"an error of the text fails", "10.0.0.0/8, direct\n", "all, proxy\n", "", 0,
       "line 1: no fallback: the last rule must be \"all, proxy\" or \"all, direct\""},
  };
  for (const auto& c : cases) {
    auto got = rules::Merge(c.text, c.other);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Text, c.want) << c.name;
    EXPECT_EQ(got->Added, c.added) << c.name;
  }
}

}  // namespace
