/*
 * Checks the exact text WriteJSON produces for strings, nested values and both kinds of nlohmann
 * object. Strings hold the hard cases: invalid UTF-8 is replaced, and <, >, & and the two Unicode
 * line separators are escaped.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace base {
namespace {

using Json = nlohmann::ordered_json;

TEST(WriteJSON, StringsAreValidUTF8AndSafeToEmbed) {
  // U+FFFD, the replacement character. The surrogate bytes give three of them, but the truncated
  // \xe2\x82 gives only one.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // UTF-8 kept as is
      {"https://\xff.example", "\"https://" + fffd + ".example\""},
      {"a\xc3(b", "\"a" + fffd + "(b\""},                  // broken sequence
      {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},  // surrogate
      {"end\xe2\x82", "\"end" + fffd + "\""},              // truncated at the end
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {std::string("\x00\x1f\n\\", 4), R"("\u0000\u001f\n\\")"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The library's own dump throws on invalid UTF-8 by default; WriteJSON must not.
    ASSERT_NO_THROW(got = WriteJSON(Json(c.in))) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
    // What is written always reads back.
    EXPECT_TRUE(Json::accept(got)) << got;
  }
}

TEST(WriteJSON, ObjectsAreCompactInInsertionOrderWithKeysEscapedToo) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array({"x", nullptr, true});
  j["bad\xff<key>"] = Json::object({{"n", 2.5}});
  EXPECT_EQ(
      WriteJSON(j),
      "{\"zeta\":1,\"alpha\":[\"x\",null,true],\"bad\xef\xbf\xbd\\u003ckey\\u003e\":{\"n\":2.5}}");
}

TEST(WriteJSON, MapsHaveTheirKeysSorted) {
  // Plain nlohmann::json keeps keys sorted, unlike ordered_json, so "a" comes out first although
  // "b" is added first.
  nlohmann::json j = nlohmann::json::object();
  j["b"] = "\xff";
  j["a"] = "&";
  EXPECT_EQ(WriteJSON(j), "{\"a\":\"\\u0026\",\"b\":\"\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace base
