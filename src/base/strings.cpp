/*
 * Trims, splits, compares and classifies text byte by byte, without any locale. TrimSpace and
 * Split return views into the caller's text, which must outlive them, while ToLowerASCII returns a
 * copy.
 */
#include "base/strings.h"

#include <cstdint>

namespace base {
namespace {

bool IsASCIISpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the Unicode space character encoded at the front of s, or 0.
std::size_t SpaceLenFront(std::string_view s) {
  if (s.empty()) return 0;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (IsASCIISpace(u(0))) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // Packing three bytes into one number lets a whole range be tested at once: E2 80 83 (U+2003)
    // becomes 0xE28083, between 0xE28080 and 0xE2808A.
    std::uint32_t r = (u(0) << 16) | (u(1) << 8) | u(2);
    if (r == 0xE19A80 || (r >= 0xE28080 && r <= 0xE2808A) || r == 0xE280A8 || r == 0xE280A9 ||
        r == 0xE280AF || r == 0xE2819F || r == 0xE38080) {
      return 3;
    }
  }
  return 0;
}

// Length of the Unicode space character encoded at the back of s, or 0.
std::size_t SpaceLenBack(std::string_view s) {
  // A suffix counts only if one space fills it entirely. For a tail of C2 A0, n = 1 sees a lone A0
  // and fails, then n = 2 matches.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (SpaceLenFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceLenFront(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceLenBack(s)) s.remove_suffix(n);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    // Drops the separator as well. After "a," the rest is empty and still becomes a piece, so the
    // result is never empty.
    s.remove_prefix(i + 1);
  }
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps A-Z onto a-z; '@' becomes 0x60, just below 'a', and stays out.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace base
