/*
 * Reads a SID as decimal numbers and prints those numbers again, so different spellings of one SID
 * become the same text. For example, "s-1-05-0032" is read as 1, 5, 32 and printed as "S-1-5-32".
 */
#include "winsvc/sid.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/fmt.h"

namespace winsvc {

base::Result<std::string> canonicalSID(std::string_view text) {
  auto bad = [&] { return base::Fail(base::Errorf("invalid SID %q", text)); };
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return bad();
  std::vector<std::uint64_t> parts;
  std::string_view rest = text.substr(2);
  for (;;) {
    const std::size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Refuses empty parts, as in "S-1--5", signs, trailing letters and numbers beyond 64 bits.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return bad();
    parts.push_back(v);
    // Revision, authority and 15 sub-authorities make 17; checking here also bounds the list for
    // long input.
    if (parts.size() > 17) return bad();
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // Revision 1, a 48-bit authority, 32-bit sub-authorities.
  if (parts.size() < 3 || parts[0] != 1 || parts[1] >= (std::uint64_t{1} << 48)) return bad();
  std::string out = "S-1-";
  base::AppendUint(out, parts[1]);
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xffffffffu) return bad();
    out += '-';
    base::AppendUint(out, parts[i]);
  }
  return out;
}

}  // namespace winsvc
