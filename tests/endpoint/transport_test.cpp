#include "endpoint/transport.h"

#include <gtest/gtest.h>

#include <string>

namespace endpoint {
namespace {

TEST(Transport, ParseAndText) {
  struct Case {
    std::string in;
    bool ok;
    std::string_view text, string;
  } cases[] = {
      {"auto", true, "", "auto"}, {"h3", true, "h3", "h3"}, {"h2", true, "h2", "h2"},
      {"h1", true, "h1", "h1"},   {"H3", false, "", ""},    {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTransport(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(t->Text(), c.text);
      EXPECT_EQ(t->String(), c.string);
    } else {
      EXPECT_EQ(t.error().Message(), "unknown transport \"" + c.in + "\": use auto, h3, h2 or h1");
    }
  }
}

}  // namespace
}  // namespace endpoint
