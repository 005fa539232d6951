// The compiled-in catalogs against the program: every text the sources look
// up has a translation in each catalog, and every translation keeps its
// key's placeholders and accelerator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "i18n/i18n.h"
#include "i18n/keys.h"

namespace i18n {
namespace {

namespace fs = std::filesystem;

// A set, so a translation may reorder or repeat placeholders but not drop, add or rename one.
std::set<std::string> placeholders(const std::string& s) {
  static const std::regex re(R"(\{[A-Za-z0-9_]+\})");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// The accelerator letter of a key ("&Add…" → 'A'), or 0.
char accelerator(const std::string& key) {
  // Stopping one short of the end keeps key[i + 1] in range, also for an empty key, and passes
  // over a trailing '&'.
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    // A '&' before a space, as in "Save & close", marks no accelerator. The cast matters because
    // isalnum is undefined for negative char values, which UTF-8 bytes can be.
    if (key[i] == '&' && std::isalnum(static_cast<unsigned char>(key[i + 1]))) {
      return static_cast<char>(std::toupper(static_cast<unsigned char>(key[i + 1])));
    }
  }
  return 0;
}

TEST(KeyScan, FindsLiteralLookups) {
  // The fixture's line layout is what the scanner reports.
  // clang-format off
  auto f = keyscan::Scan(R"cpp(
    // T("in a comment") is no lookup
    auto a = T("Connect {tunnel}", {{"tunnel", n}});
    auto b = i18n::T("long text, "
                     "split");
    auto c = N(count(x, y), "{n} packet", "{n} packets", {{"x", 1}});
    auto d = T(label);
    auto e = obj.T("member");
    std::string T(std::string_view text);
    auto g = T(R"(raw "q")");
    auto h = T("esc\"aped\n");
    return T("returned");
  )cpp");
  // clang-format on
  std::vector<std::string> keys;
  for (const auto& k : f.Keys) keys.push_back(k.Key);
  // N contributes its plural only. The commented-out call, the member call and the declaration
  // appear in neither list.
  EXPECT_EQ(keys, (std::vector<std::string>{"Connect {tunnel}", "long text, split", "{n} packets",
                                            "raw \"q\"", "esc\"aped\n", "returned"}));
  EXPECT_EQ(f.NotLiteral, std::vector<int>{7});
}

// Every lookup in the sources that use the catalog.
std::map<std::string, std::string> lookups(std::vector<std::string>* notLiteral) {
  std::map<std::string, std::string> out;  // key -> first place
  for (const char* top : {"src", "tools"}) {
    fs::path root = fs::path(VESPERLIN_SOURCE_DIR) / top;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      if (e.path().parent_path().filename() == "i18n") continue;  // the catalog itself
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      // Only a file that names the header itself is scanned, which keeps an unrelated T or N
      // elsewhere from being taken for a lookup.
      if (text.find("i18n/i18n.h") == std::string::npos) continue;
      auto where = fs::relative(e.path(), VESPERLIN_SOURCE_DIR).string();
      auto found = keyscan::Scan(text);
      // emplace leaves an existing entry alone, so a key used in several places is reported with
      // the first one found.
      for (const auto& k : found.Keys) out.emplace(k.Key, where + ":" + std::to_string(k.Line));
      for (int line : found.NotLiteral) notLiteral->push_back(where + ":" + std::to_string(line));
    }
  }
  return out;
}

TEST(Catalogs, HoldEveryTextTheProgramLooksUp) {
  // Without this check the directory iterator in lookups would throw on the missing directory.
  if (!fs::exists(fs::path(VESPERLIN_SOURCE_DIR) / "src")) {
    GTEST_SKIP() << "the sources are not readable here";
  }
  std::vector<std::string> notLiteral;
  auto keys = lookups(&notLiteral);
  EXPECT_TRUE(notLiteral.empty()) << "lookups whose text is not a literal: "
                                  << ::testing::PrintToString(notLiteral);
  // A scan that finds nothing would pass everything below.
  ASSERT_TRUE(keys.contains("no certificates")) << keys.size() << " keys found";
  for (const auto& lang : Languages()) {
    auto cat = Catalog(lang);
    ASSERT_TRUE(cat) << cat.error().Message();
    for (const auto& [key, where] : keys) {
      auto it = cat->find(key);
      // An empty translation counts as missing. EXPECT rather than ASSERT lets one run list every
      // gap. The check goes one way: a catalog entry that no source looks up passes.
      EXPECT_TRUE(it != cat->end() && !it->second.empty())
          << lang << " lacks " << ::testing::PrintToString(key) << " (" << where << ")";
    }
  }
}

TEST(Catalogs, KeepPlaceholdersAndAccelerators) {
  auto hans = Catalog("zh-Hans");
  auto hant = Catalog("zh-Hant");
  // Both results must hold values before the loop below takes their addresses.
  ASSERT_TRUE(hans && hant);
  for (const auto* cat : {&*hans, &*hant}) {
    for (const auto& [key, value] : *cat) {
      EXPECT_EQ(placeholders(value), placeholders(key)) << key << " → " << value;
      // The translation carries the key's letter in parentheses and in upper case: a key "E&xit"
      // needs "(&X)" somewhere in its value. Keys without an accelerator yield 0 and skip this.
      if (char a = accelerator(key)) {
        EXPECT_NE(value.find(std::string("(&") + a + ")"), std::string::npos)
            << key << " → " << value;
      }
    }
  }
  std::set<std::string> a, b;
  // Only keys are compared, as the values differ by language. Together with the lookup test this
  // shows a text added to one catalog and forgotten in the other, even if no source uses it.
  for (const auto& [k, _] : *hans) a.insert(k);
  for (const auto& [k, _] : *hant) b.insert(k);
  EXPECT_EQ(a, b) << "the catalogs hold different keys";
}

}  // namespace
}  // namespace i18n
