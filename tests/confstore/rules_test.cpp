/*
 * Checks how the store keeps a tunnel's routing rules as text. The state lives in the file name:
 * `a.rule` is on, `a.rule.disabled` is off. PutRules checks and writes the text, EnableRules
 * switches between the two names, and ParseRules gives a Set only while the rules are on. Rules
 * need a stored tunnel, so both tests save one before they store a text.
 */
#include <gtest/gtest.h>

#include "confstore/confstore.h"
#include "fixture.h"

namespace confstore {
namespace {

using Strings = std::vector<std::string>;

const std::string kRules = "10.0.0.0/8, direct\n10.1.0.0/16, proxy\nall, proxy\n";

TEST_F(StoreTest, RulesAreStoredOffThenKeepTheirState) {
  EXPECT_TRUE(store().PutRules("a", kRules).error().Is(ErrNotFound)) << "only for stored tunnels";
  save("a");
  auto none = store().Rules("a");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text, "");
  EXPECT_FALSE(none->Enabled);
  EXPECT_FALSE(store().ParseRules("a")->Set);
  // Without a rule file there is nothing to switch on. The error kind is the same as for an
  // unknown tunnel, and the message tells the two apart.
  auto noRules = store().EnableRules("a", true);
  EXPECT_TRUE(noRules.error().Is(ErrNotFound));
  EXPECT_EQ(noRules.error().Message(), "no such tunnel: a has no rules");

  auto w = store().PutRules("a", kRules);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(entries(), (Strings{"a.conf.dpapi", "a.rule.disabled"})) << "the first rules are off";
  EXPECT_FALSE(store().ParseRules("a")->Set) << "off rules are not parsed";

  ASSERT_TRUE(store().EnableRules("a", true));
  ASSERT_TRUE(store().EnableRules("a", true)) << "already on";
  EXPECT_EQ(entries(), (Strings{"a.conf.dpapi", "a.rule"}));
  const std::string dup = "10.0.0.0/8, direct\n10.1.2.3/8, proxy\nall, direct\n";
  auto warnings = store().PutRules("a", dup);
  ASSERT_TRUE(warnings);
  EXPECT_EQ(warnings->size(), 1u);
  EXPECT_EQ(read("a.rule"), dup) << "kept as written, in its current state";
  auto parsed = store().ParseRules("a");
  ASSERT_TRUE(parsed && parsed->Set);
  EXPECT_EQ(parsed->Set->Fallback(), rules::Action::kDirect);
  EXPECT_EQ(parsed->Warnings.size(), 1u);

  ASSERT_TRUE(store().EnableRules("a", false));
  EXPECT_EQ(store().Rules("a")->Enabled, false);
  EXPECT_EQ(store().Rules("a")->Text, dup);

  ASSERT_TRUE(store().PutRules("a", " \n\t"));
  EXPECT_EQ(entries(), Strings{"a.conf.dpapi"}) << "a blank text removes the rules";
  ASSERT_TRUE(store().PutRules("a", "")) << "also when there are none";
}

TEST_F(StoreTest, RulesErrors) {
  save("a");
  auto bad = store().PutRules("a", "10.0.0.0/8, sideways\nall, proxy\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("line 1: ")) << bad.error().Message();
  EXPECT_EQ(entries(), Strings{"a.conf.dpapi"}) << "nothing written";

  // 4194305 bytes, one over the limit, which holds for writing here and for reading further down.
  auto big = store().PutRules("a", std::string(kMaxRules + 1, '#'));
  EXPECT_EQ(big.error().Message(), "the rules are larger than 4194304 bytes");

  // A disabled text that no longer parses stays off.
  write("a.rule.disabled", "no fallback here\n");
  EXPECT_FALSE(store().EnableRules("a", true));
  EXPECT_EQ(entries(), (Strings{"a.conf.dpapi", "a.rule.disabled"}));

  // An enabled text that does not parse names the file.
  fs::rename(at("a.rule.disabled"), at("a.rule"));
  auto parsed = store().ParseRules("a");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Message().starts_with("a.rule: line 1: ")) << parsed.error().Message();

  // Both files: the enabled one wins.
  write("a.rule", kRules);
  write("a.rule.disabled", "all, direct\n");
  EXPECT_EQ(store().Rules("a")->Text, kRules);
  EXPECT_TRUE(store().Rules("a")->Enabled);

  // This error carries the full path, while a parse error starts with the file name alone.
  write("a.rule", std::string(kMaxRules + 1, '#'));
  EXPECT_EQ(store().Rules("a").error().Message(),
            at("a.rule").string() + ": larger than 4194304 bytes");
  EXPECT_TRUE(store().Rules("bad name").error().SameAs(ErrInvalidName));
}

}  // namespace
}  // namespace confstore
