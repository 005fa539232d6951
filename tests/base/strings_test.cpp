#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\x83y\xc2\x85", "y"},      // em space, next line
      {"\xc3\xa9", "\xc3\xa9"},            // a letter stays
      {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
}

TEST(Case, Ascii) {
  EXPECT_EQ(ToLowerASCII("MtU-\xc3\x89"), "mtu-\xc3\x89");
  EXPECT_TRUE(EqualFoldASCII("Auto", "aUTO"));
  EXPECT_FALSE(EqualFoldASCII("auto", "autos"));
}

}  // namespace
}  // namespace base
