// Choosing the language, translating, plurals, the pseudo language and
// filling placeholders.
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace i18n {
namespace {

// Puts English back after each test: the language is process-wide.
class I18nTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so neither the language nor the variable leaks into the
  // next test.
  void TearDown() override {
    Set("en");
    setEnv(nullptr);
  }
  static void setEnv(const char* v) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, so setEnv("") and setEnv(nullptr) do the
    // same there; elsewhere they differ.
    _putenv_s("VESPERLIN_LANG", v ? v : "");
#else
    if (v) {
      // The 1 overwrites an existing value, which tests that call setEnv several times rely on.
      setenv("VESPERLIN_LANG", v, 1);
    } else {
      unsetenv("VESPERLIN_LANG");
    }
#endif
  }
};

TEST_F(I18nTest, MatchesPreferredLanguages) {
  // Entries are tried in order and the first usable one wins: "fr-FR" and "de" are passed over
  // until "zh-SG" gives zh-Hans. English counts as a match, so "en-GB" ahead of "zh-CN" ends the
  // search. If nothing matches, the result is "en".
  struct Case {
    std::vector<std::string> list;
    std::string want;
  } cases[] = {
      {{}, "en"},
      {{"en-GB", "zh-CN"}, "en"},
      {{"zh-CN", "en-US"}, "zh-Hans"},
      {{"zh-Hant-TW"}, "zh-Hant"},
      {{"zh-HK"}, "zh-Hant"},
      {{"zh_TW.UTF-8"}, "zh-Hant"},
      {{"zh_CN.UTF-8"}, "zh-Hans"},
      {{"zh-Hans-SG"}, "zh-Hans"},
      {{"zh"}, "zh-Hans"},
      {{"zh-MO"}, "zh-Hant"},
      {{"fr-FR", "de", "zh-SG"}, "zh-Hans"},
      {{"zh-JP", "fr"}, "en"},  // zh with an unlisted region is skipped
      {{"C", "POSIX", "", "pseudo", "zh"}, "pseudo"},
      {{"EN", "zh"}, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.list), c.want) << ::testing::PrintToString(c.list);
  }
}

TEST_F(I18nTest, EnvironmentComesFirst) {
  setEnv("zh_TW.UTF-8");
  // The variable wins over the list passed in, and it may have the locale form with underscore and
  // encoding.
  EXPECT_EQ(Init({"en-US"}), "zh-Hant");
  setEnv("en");
  EXPECT_EQ(Init({"zh-CN"}), "en");
  EXPECT_EQ(T("Exit"), "Exit");
  setEnv("fr");  // skipped: the list decides
  EXPECT_EQ(Init({"zh-CN"}), "zh-Hans");
  EXPECT_EQ(Current(), "zh-Hans");
  setEnv("");  // empty counts as unset
  EXPECT_EQ(Init({}), "en");
}

TEST_F(I18nTest, SetFallsBackToEnglish) {
  // Set returns the language now in effect, which need not be the one asked for.
  EXPECT_EQ(Set("zh-Hans"), "zh-Hans");
  // Only a difference from the key is required, so the translation can be reworded without
  // touching this test.
  EXPECT_NE(T("Exit"), "Exit");
  EXPECT_EQ(Set("klingon"), "en");  // no catalog: English, nothing reported
  EXPECT_EQ(Current(), "en");
  EXPECT_EQ(T("Exit"), "Exit");
  EXPECT_EQ(Set(""), "en");
}

TEST_F(I18nTest, TranslatesAndFills) {
  Set("zh-Hans");
  auto cat = Catalog("zh-Hans");
  ASSERT_TRUE(cat) << cat.error().Message();
  // The expected text is built from the catalog entry, so this tests lookup plus filling, not the
  // wording.
  EXPECT_EQ(T("Connect {tunnel}", {{"tunnel", "office"}}),
            Fill(cat->at("Connect {tunnel}"), {{"tunnel", "office"}}));
  EXPECT_NE(T("Connect {tunnel}", {{"tunnel", "office"}}).find("office"), std::string::npos);
  // A text the catalog lacks stays English.
  EXPECT_EQ(T("no such text {x}", {{"x", 3}}), "no such text 3");
}

TEST_F(I18nTest, Plurals) {
  // Only a count of 1 takes the singular; 0 takes the plural like 12.
  EXPECT_EQ(N(1, "{n} rule added.", "{n} rules added."), "1 rule added.");
  EXPECT_EQ(N(0, "{n} rule added.", "{n} rules added."), "0 rules added.");
  EXPECT_EQ(N(12, "{n} rule added.", "{n} rules added."), "12 rules added.");
  // The pair n comes ahead of the caller's, so it wins.
  EXPECT_EQ(N(2, "{n} of {t}", "{n} of {t}", {{"n", 9}, {"t", "x"}}), "2 of x");

  Set("zh-Hant");
  auto cat = Catalog("zh-Hant");
  ASSERT_TRUE(cat);
  // The catalog keys the plural; count 1 uses it too.
  EXPECT_EQ(N(1, "{n} rule added.", "{n} rules added."),
            Fill(cat->at("{n} rules added."), {{"n", 1}}));
}

TEST_F(I18nTest, PseudoMarksEveryText) {
  EXPECT_EQ(Set("pseudo"), "pseudo");
  EXPECT_EQ(T("Exit"), "[!! Exit !!]");
  // The marks go around the whole text once, and placeholders are still filled between them.
  EXPECT_EQ(T("Connect {tunnel}", {{"tunnel", "a"}}), "[!! Connect a !!]");
  EXPECT_EQ(N(3, "{n} packet", "{n} packets"), "[!! 3 packets !!]");
  Set("en");
  EXPECT_EQ(T("Exit"), "Exit");
}

TEST_F(I18nTest, FillsInOnePass) {
  // Filled-in text is not scanned again: the error text keeps its own {tunnel}, which a second
  // pass would turn into "a". A name without a pair and an unclosed brace stay as written, and in
  // "{{a}}" only the inner {a} is replaced. The largest 64-bit value shows that unsigned numbers
  // do not pass through a signed type, where it would print as -1.
  struct Case {
    std::string text;
    std::vector<Arg> args;
    std::string want;
  } cases[] = {
      {"{tunnel}: {error}",
       {{"tunnel", "a"}, {"error", "wants {n} and {tunnel}"}},
       "a: wants {n} and {tunnel}"},
      {"{a}{b}{c}", {{"a", "1"}, {"b", "2"}}, "12{c}"},
      {"{a}", {{"a", "x"}, {"a", "y"}}, "x"},  // the earlier pair wins
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"no placeholders", {{"a", "x"}}, "no placeholders"},
      {"{a", {{"a", "x"}}, "{a"},
      {"{n} {m}",
       {{"n", -3}, {"m", std::uint64_t{18446744073709551615u}}},
       "-3 18446744073709551615"},
      {"{e}", {{"e", base::Error("disk full")}}, "disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.text, c.args), c.want) << c.text;
}

TEST_F(I18nTest, CatalogErrors) {
  auto missing = Catalog("fr");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open catalog/fr.json: file does not exist");
  // A name that steps out of the catalog directory must fail, even though zh-Hans itself exists.
  EXPECT_FALSE(Catalog("../zh-Hans"));
  auto langs = Languages();
  // English and the pseudo language are not listed, though Set accepts both.
  EXPECT_EQ(langs, (std::vector<std::string>{"zh-Hans", "zh-Hant"}));
}

}  // namespace
}  // namespace i18n
