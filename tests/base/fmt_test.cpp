/*
 * Checks the text helpers and the Error type by exact output. Quote, EscapeUnprintable and Sprintf
 * are compared with literal strings, many of them raw so that a backslash in the expected text is
 * a real one. The error tests then build chains with Errorf and Join and check that causes and
 * details can still be found through them.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // printable UTF-8 kept
      {"\xff\xfe", R"("\xff\xfe")"},            // invalid bytes
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Unlike Quote, this adds no quotes and leaves existing quotes and backslashes alone.
TEST(EscapeUnprintable, EscapesOnlyWhatDoesNotPrint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \"text\" with \\", "plain \"text\" with \\"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\x1b[2J\r\n", R"(\x1b[2J\r\n)"},
      {"\xff\xc2\x9b.example", R"(\xff\u009b.example)"},  // not UTF-8, C1 control
      {"a\xe2\x80\xae"
       "b",
       R"(a\u202eb)"},  // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeUnprintable(c.in), c.want) << c.in;
  // The line-wise form keeps each \n as a line break but still escapes the \r before it.
  EXPECT_EQ(EscapeUnprintableLines("h3: \x1b[2J\ntcp: \r\n\n"), "h3: \\x1b[2J\ntcp: \\r\n\n");
}

// Its String() method supplies the text for both %v and %q.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  // The largest 64-bit unsigned value would come out as -1 if it passed through a signed type.
  EXPECT_EQ(Sprintf("%d %d %v", 42, -7, std::uint64_t{18446744073709551615u}),
            "42 -7 18446744073709551615");
  // A negative number prints as a sign and its magnitude, so -255 gives -ff rather than two's
  // complement digits.
  EXPECT_EQ(Sprintf("%x %#x %x", 448, 448, -255), "1c0 0x1c0 -ff");
  EXPECT_EQ(Sprintf("%s|%v|%q", std::string("a b"), "c", "d\"e"), "a b|c|\"d\\\"e\"");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
  EXPECT_EQ(Sprintf("%v %q", Named{}, Named{}), "named \"named\"");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]");
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // Too few or too many arguments are reported inside the result text.
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA)");
}

TEST(Errorf, WrapsCausesForIdentity) {
  const Error sentinel("the sentinel");
  Error mid = Errorf("reading %q: %w", "f", sentinel);
  Error top = Errorf("outer: %w", mid);
  EXPECT_EQ(top.Message(), "outer: reading \"f\": the sentinel");
  EXPECT_TRUE(top.Is(sentinel));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_FALSE(sentinel.Is(top));
  // %v prints the message but does not wrap.
  EXPECT_FALSE(Errorf("outer: %v", sentinel).Is(sentinel));
  // An error with the same text is a different error.
  EXPECT_FALSE(top.Is(Error("the sentinel")));
}

struct Detail {
  int line;
};

TEST(Error, DetailsAndJoin) {
  Error inner = Error::WithDetail("inner", Detail{7});
  Error joined = Error::Join({Error("first"), Errorf("second: %w", inner)});
  EXPECT_EQ(joined.Message(), "first\nsecond: inner");
  // The detail sits two levels down: Join holds the second error, which wraps inner, which carries
  // Detail{7}.
  ASSERT_NE(joined.As<Detail>(), nullptr);
  EXPECT_EQ(joined.As<Detail>()->line, 7);
  EXPECT_TRUE(joined.Is(inner));
  EXPECT_EQ(Error("plain").As<Detail>(), nullptr);
}

}  // namespace
}  // namespace base
