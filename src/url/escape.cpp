/*
 * Converts URL parts between plain and %-escaped text, byte by byte. shouldEscape holds the
 * character rules for each part; escape applies them when writing, unescape uses the host rules to
 * reject characters, and validEncoded checks text that is already escaped. A change to
 * shouldEscape therefore alters what is accepted as well as what is written.
 */
#include "url/escape.h"

#include "base/fmt.h"

namespace url::detail {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that isHex has accepted; anything else gives a meaningless number.
unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return unsigned(c - 'A' + 10);
}

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
  }
  return false;
}

}  // namespace

// Whatever no rule below lets through is escaped, including '%', the blank, control characters and
// non-ASCII bytes.
bool shouldEscape(unsigned char c, Part part) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (part == Part::host || part == Part::zone) {
    // Sub-delimiters stand in host names; ':' and the brackets belong to the
    // port and the IPv6 literal, which we keep in the host.
    if (isSubDelim(c) || c == ':' || c == '[' || c == ']') return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::path:
          return c == '?';
        case Part::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::queryComponent:
          return true;
        case Part::fragment:
          return false;
        // Host and zone get here with '/', '?' or '@' and fall through to the final true; the
        // other characters of this group were let through above.
        default:
          break;
      }
  }
  if (part == Part::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A literal '+' in a query component becomes "%2B", so it stays distinct from a blank.
    if (c == ' ' && part == Part::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

base::Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" at the end fails here before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Fail(base::Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // For "%2F" this is 2 << 4 | 15 = 47, the character '/'.
      unsigned char v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      // A host may only escape non-ASCII bytes, and "%25" that starts the
      // zone of an IPv6 literal. A zone may escape what a host may hold, and
      // the blank that some systems put in interface names.
      bool refused = false;
      // So "%C3" passes in a host, while "%41" is refused although it only spells 'A'.
      if (part == Part::host) refused = v < 0x80 && esc != "%25";
      if (part == Part::zone)
        refused = v < 0x80 && esc != "%25" && v != ' ' && shouldEscape(v, Part::host);
      if (refused) return base::Fail(base::Errorf("invalid URL escape %q", esc));
      out += char(v);
      i += 3;
      continue;
    }
    if ((part == Part::host || part == Part::zone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(static_cast<unsigned char>(c), Part::host)) {
      return base::Fail(base::Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    out += (c == '+' && part == Part::queryComponent) ? ' ' : c;
    i++;
  }
  return out;
}

bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    // '%' passes without a look at the digits after it, so a caller must still run unescape to
    // find a malformed escape.
    if (isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%') continue;
    if (shouldEscape(c, part)) return false;
  }
  return true;
}

}  // namespace url::detail
