// Small text helpers shared by the parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes leading and trailing white space: ASCII blanks and controls \t \n
// \v \f \r, and the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether c may stand in an HTTP token (a field name, a method): letters,
// digits and !#$%&'*+-.^_`|~.
bool IsTokenChar(unsigned char c);

// Splits at every occurrence of sep; n separators give n+1 pieces.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The pieces joined with sep between them.
template <class Seq>
std::string Join(const Seq& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    if constexpr (requires { item.String(); }) {
      out += item.String();
    } else {
      out += item;
    }
  }
  return out;
}

}  // namespace base
