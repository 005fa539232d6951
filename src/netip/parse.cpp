// Text parsing of addresses. Nothing here allocates unless the address has a
// zone or the text is invalid.
#include "netip/parse.h"

#include "base/fmt.h"
#include "netip/netip.h"

namespace netip {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace parse_detail {

// On failure, out may already hold the fields read before the fault.
std::optional<Problem> ParseIPv4(std::string_view s, std::uint8_t out[4]) {
  int value = 0, digits = 0, field = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return Problem{"IPv4 field has octet with leading zero", s};
      value = value * 10 + (c - '0');
      digits++;
      // Checking after each digit keeps value at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (value > 255) return Problem{"IPv4 field has value >255", s};
    } else if (c == '.') {
      if (digits == 0) return Problem{"IPv4 field must have at least one digit", s.substr(i)};
      if (field == 3) return Problem{"IPv4 address too long", s};
      out[field++] = std::uint8_t(value);
      value = digits = 0;
    } else if (c == '%') {
      return Problem{"IPv4 addresses cannot have a zone", s};
    } else {
      return Problem{"unexpected character", s.substr(i)};
    }
  }
  if (field < 3) return Problem{"IPv4 address too short", s};
  if (digits == 0) return Problem{"IPv4 field must have at least one digit", ""};
  // No dot follows the fourth field, so it is stored after the loop.
  out[3] = std::uint8_t(value);
  return std::nullopt;
}

std::optional<Problem> ParseIPv6(std::string_view in, std::array<std::uint8_t, 16>& out,
                                 std::string_view& zone) {
  std::string_view s = in;
  zone = {};
  // The split is at the first '%', and later ones stay in the zone. The zone is a view into the
  // input and lives only as long as that text.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Problem{"zone must be a non-empty string", in};
  }
  out = {};
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // The text is just "::", and out is already all zeros.
    if (s.empty()) return std::nullopt;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned value = 0;
    while (off < s.size()) {
      int d = hexValue(s[off]);
      if (d < 0) break;
      if (off == 4) return Problem{"each colon-separated field must have at most 4 hex digits", s};
      value = value << 4 | unsigned(d);
      off++;
    }
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Problem{"embedded IPv4 address must replace the final 2 fields of the address", s};
      }
      if (i + 4 > 16) {
        return Problem{"too many hex fields to fit an embedded IPv4 at the end of the address", s};
      }
      // The digits scanned above were not removed from s, so ParseIPv4 rereads the field from its
      // start and must consume all the remaining text.
      if (auto p = ParseIPv4(s, out.data() + i)) return p;
      s = {};
      i += 4;
      break;
    }
    if (off == 0) return Problem{"each colon-separated field must have at least one digit", s};
    out[i] = std::uint8_t(value >> 8);
    out[i + 1] = std::uint8_t(value);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Problem{"unexpected character, want colon", s};
    // A single trailing colon, as in "1:", ends here; "1::" has a second colon and goes on.
    if (s.size() == 1) return Problem{"colon must be followed by more characters", s};
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Problem{"multiple :: in address", s};
      // The bytes from here on belong after the gap, whose size is known only once the whole text
      // has been read.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // All 16 bytes are filled, yet text remains, as with a ninth group.
  if (!s.empty()) return Problem{"trailing garbage after address", s};
  if (i < 16) {
    if (ellipsis < 0) return Problem{"address string too short", ""};
    // Moves the bytes after "::" to the end, last byte first so that overlapping ones are not
    // overwritten, then clears the gap. For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and 2 go
    // to 15 and 14, and bytes 13 down to 2 become zero.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; j--) out[j + n] = out[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; j--) out[j] = 0;
  } else if (ellipsis >= 0) {
    // Eight groups were written out besides the "::", as in "1:2:3:4:5:6:7::8", which leaves it
    // nothing to stand for.
    return Problem{"the :: must expand to at least one field of zeros", ""};
  }
  return std::nullopt;
}

base::Error ParseError(std::string_view what, std::string_view input, const Problem& p) {
  // The position is left out when it would only repeat the whole input.
  if (p.at.empty() || p.at == input) {
    return base::Errorf("%s(%q): %s", what, input, p.message);
  }
  return base::Errorf("%s(%q): %s (at %q)", what, input, p.message, p.at);
}

}  // namespace parse_detail

base::Result<Addr> Addr::Parse(std::string_view s) {
  using namespace parse_detail;
  for (char c : s) {
    if (c == '.') {
      std::uint8_t b[4];
      if (auto p = ParseIPv4(s, b)) return base::Fail(ParseError("ParseAddr", s, *p));
      return From4({b[0], b[1], b[2], b[3]});
    }
    if (c == ':') {
      std::array<std::uint8_t, 16> b;
      std::string_view zone;
      if (auto p = ParseIPv6(s, b, zone)) return base::Fail(ParseError("ParseAddr", s, *p));
      Addr a = From16(b);
      // ParseIPv6 rejects an empty zone after '%', so an empty view here means that there was
      // none.
      if (!zone.empty()) a = a.WithZone(zone);
      return a;
    }
    if (c == '%') {
      return base::Fail(ParseError("ParseAddr", s, Problem{"missing IPv6 address", ""}));
    }
  }
  return base::Fail(ParseError("ParseAddr", s, Problem{"unable to parse IP", ""}));
}

}  // namespace netip
