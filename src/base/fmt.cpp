/*
 * Turns values into message text: escaping for characters that do not print, number conversion and
 * a small printf engine. Text is decoded one UTF-8 sequence at a time, and each piece is copied,
 * given a short escape or written as hexadecimal digits. The engine walks the format once, taking
 * arguments in order, and calls each argument's type-erased render function, which comes back to
 * the helpers here. Mistakes in a format show up as %! marks in the output, not as failures.
 */
#include "base/fmt.h"

#include <charconv>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of s. Returns the code point and its
// length, or length 0 for an invalid or truncated sequence.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  // The cast keeps bytes from 0x80 up positive where char is signed. s must not be empty, since
  // b(0) is read at once.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t n;
  char32_t r, min;
  // 0xC0 and 0xC1 could only start overlong forms, so they are refused here; `min` catches the
  // longer ones, such as E0 80 80, which decodes to 0, below 0x800.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (std::size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Characters outside ASCII that do not print: controls, format characters,
// spaces other than the ASCII blank, separators, private use and
// non-characters. Every other character prints as itself.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x070F || r == 0x180E || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of each plane: U+FFFE, U+FFFF, U+1FFFE and so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

void AppendEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  // Most significant digit first, zero-padded: 7 with two digits gives 07.
  for (int i = digits - 1; i >= 0; i--) out += kHex[(v >> (4 * i)) & 0xF];
}

// Appends s with Quote's escapes; `quotes` escapes '"' and '\\' as well.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (n == 0) {
      AppendEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
      // Only one byte is dropped, so decoding resumes at the next: E2 41 gives \xe2 and then A.
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += quotes ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(0, n));
        } else if (r < 0x80) {
          AppendEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendEscape(out, 'u', r, 4);
        } else {
          AppendEscape(out, 'U', r, 8);
        }
    }
    s.remove_prefix(n);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string EscapeUnprintableLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t start = 0;;) {
    const std::size_t nl = s.find('\n', start);
    // On the last line nl is npos, and npos - start still reaches past the end, which substr
    // clips.
    AppendEscaped(out, s.substr(start, nl - start), false);
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

void AppendInt(std::string& out, std::int64_t v) {
  // Room for 20 characters, the longest 64-bit decimal with its sign, so to_chars cannot run out
  // of space.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendHex(std::string& out, std::uint64_t v, bool prefix, bool negative) {
  // v is the magnitude, and the sign goes before the prefix: -255 comes out as -0xff.
  if (negative) out += '-';
  if (prefix) out += "0x";
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

namespace fmt_detail {

void RenderBad(std::string& out, Verb v) {
  out += "%!";
  out += v.c;
}

void RenderString(std::string& out, std::string_view s, Verb v) {
  switch (v.c) {
    case 's':
    case 'v':
      out += s;
      break;
    case 'q':
      out += Quote(s);
      break;
    case 'x':
      RenderBytesHex(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, v);
      break;
    default:
      RenderBad(out, v);
  }
}

void RenderBytesHex(std::string& out, std::span<const std::uint8_t> b, Verb v) {
  // Empty input gives no text at all, not a bare 0x.
  if (v.sharp && !b.empty()) out += "0x";
  for (std::uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    // A % at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    Verb v;
    i++;
    if (format[i] == '#' && i + 1 < format.size()) {
      v.sharp = true;
      i++;
    }
    v.c = format[i];
    if (v.c == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += v.c;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb does not fit it, so later verbs keep their
    // places.
    const Arg& a = args[next++];
    if (v.c == 'w') {
      if (a.error == nullptr) {
        RenderBad(out, v);
        continue;
      }
      // Sprintf passes null here, so its %w only prints the message.
      if (wrapped) wrapped->push_back(*a.error);
    }
    a.render(out, a.value, v);
  }
  if (next < args.size()) out += "%!(EXTRA)";
  return out;
}

}  // namespace fmt_detail
}  // namespace base
