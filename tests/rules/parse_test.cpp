#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/lines.h"
#include "rules/rules.h"
#include "support/addrs.h"

namespace {

using rules::Action;
using testaddrs::A;
using testaddrs::P;

TEST(ParseAction, Table) {
  struct Case {
    std::string text;
    Action want;  // kNone: an error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"proxy", Action::kProxy, ""},
      {" DIRECT\t", Action::kDirect, ""},
      {"Proxy", Action::kProxy, ""},
      {" drop", Action::kNone, "\" drop\": the action is proxy or direct"},
      {"", Action::kNone, "\"\": the action is proxy or direct"},
  };
  for (const auto& c : cases) {
    auto got = rules::ParseAction(c.text);
    if (c.want == Action::kNone) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_EQ(rules::String(Action::kProxy), "proxy");
  EXPECT_EQ(rules::String(Action::kDirect), "direct");
  EXPECT_EQ(rules::String(Action::kNone), "?");
  EXPECT_EQ(rules::String(Action(7)), "?");
}

TEST(ParsePrefix, Table) {
  struct Case {
    std::string text, want;  // want empty: an error
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"::ffff:1.2.3.4", "1.2.3.4/32"},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fe80::1%eth0/64", ""},
      {"10.0.0.0/33", ""},
      {" 10.0.0.1", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = rules::ParsePrefix(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), base::Quote(c.text) + ": not a prefix or an address");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

// Every bad file fails at its line with the exact message, as an Error detail.
TEST(Parse, Errors) {
  struct Case {
    std::string text;
    int line;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"all, proxy\n10.0.0.0/8, direct\n", 2,
       "a rule after the fallback (all, line 1): the fallback must be the last rule"},
      {"# x\nall, direct\n\nall, proxy\n", 4,
       "a rule after the fallback (all, line 2): the fallback must be the last rule"},
      {"  10.0.0.0/8 direct  \nall, proxy\n", 1,
       "\"10.0.0.0/8 direct\": a rule is <prefix or address>, proxy|direct"},
      {"10.0.0.0/8, drop\nall, proxy\n", 1, "\" drop\": the action is proxy or direct"},
      {"10.0.0.0/8,direct, proxy\nall, proxy\n", 1,
       "\"direct, proxy\": the action is proxy or direct"},
      {"10.0.0.0/33, direct\nall, proxy\n", 1, "\"10.0.0.0/33\": not a prefix or an address"},
      {"\n\n# only comments\n", 3,
       "no fallback: the last rule must be \"all, proxy\" or \"all, direct\""},
      {"10.0.0.0/8, direct", 1,
       "no fallback: the last rule must be \"all, proxy\" or \"all, direct\""},
      {"", 0, "no fallback: the last rule must be \"all, proxy\" or \"all, direct\""},
      {"everything, proxy\n", 1, "\"everything\": not a prefix or an address"},
  };
  for (const auto& c : cases) {
    auto got = rules::Parse(c.text);
    ASSERT_FALSE(got) << c.text;
    const auto* e = got.error().As<rules::Error>();
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Line, c.line) << c.text;
    EXPECT_EQ(e->Msg, c.msg) << c.text;
    EXPECT_EQ(got.error().Message(), "line " + std::to_string(c.line) + ": " + c.msg);
  }
}

TEST(Parse, LineLimit) {
  const std::string longest(rules::kMaxLine, ' ');
  EXPECT_TRUE(rules::Parse(longest + "\nall, proxy\n"));
  auto got = rules::Parse(longest + " \nall, proxy\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(base::kLineTooLong));
}

TEST(Parse, RulesFallbackAndLines) {
  auto got = rules::Parse(
      "# office\r\n"
      "10.0.0.0/8 , direct # the LAN\r\n"
      "\r\n"
      "2001:db8::1, Proxy\r\n"
      "  ALL ,  dIrEcT  \r\n"
      "# done\r\n"
      "\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Warnings.empty());
  const rules::Set& s = *got->Set;
  EXPECT_EQ(s.Fallback(), Action::kDirect);
  const std::vector<rules::Rule> want = {
      {P("10.0.0.0/8"), false, Action::kDirect, 2},
      {P("2001:db8::1/128"), false, Action::kProxy, 4},
      {netip::Prefix(), true, Action::kDirect, 5},
  };
  EXPECT_EQ(s.Rules(), want);
  EXPECT_EQ(rules::Format(s.Rules()), "10.0.0.0/8, direct\n2001:db8::1/128, proxy\nall, direct\n");
}

// A prefix given twice keeps its first place and takes the later line's
// action and number; only a change of action is warned about.
TEST(Parse, Duplicates) {
  auto got = rules::Parse(
      "1.2.3.4, proxy\n"
      "::ffff:1.2.3.4/128, direct\n"
      "10.0.0.0/8, direct\n"
      "::ffff:1.2.3.4, proxy\n"
      "1.2.3.4/32, proxy\n"
      "\n"
      "10.1.2.3/8, proxy\n"
      "all, proxy\n");
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<rules::Rule> want = {
      {P("1.2.3.4/32"), false, Action::kProxy, 5},
      {P("::ffff:1.2.3.4/128"), false, Action::kDirect, 2},
      {P("10.0.0.0/8"), false, Action::kProxy, 7},
      {netip::Prefix(), true, Action::kProxy, 8},
  };
  EXPECT_EQ(got->Set->Rules(), want);
  EXPECT_EQ(got->Warnings, std::vector<std::string>{
                               "line 7: 10.0.0.0/8 is also on line 3 with direct; line 7 wins"});
  EXPECT_EQ(got->Set->Lookup(A("10.9.9.9")), Action::kProxy);
}

TEST(ParseList, Table) {
  auto got =
      rules::ParseList("# list\r\n10.1.0.0/16\n\n  192.0.2.7  # host\n10.1.2.3/16\n2001:db8::/33");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<netip::Prefix> want = {P("10.1.0.0/16"), P("192.0.2.7/32"), P("10.1.0.0/16"),
                                     P("2001:db8::/33")};
  EXPECT_EQ(*got, want);

  auto bad = rules::ParseList("10.0.0.0/8\n\n10.0.0.0/8, direct\n");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<rules::Error>(), nullptr);
  EXPECT_EQ(bad.error().Message(), "line 3: \"10.0.0.0/8, direct\": not a prefix or an address");

  for (const char* empty : {"", "# nothing\n\n   \n"}) {
    auto none = rules::ParseList(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "the list has no prefixes");
    EXPECT_EQ(none.error().As<rules::Error>(), nullptr);
  }
}

}  // namespace
