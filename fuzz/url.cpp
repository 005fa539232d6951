// URLs: whatever parses prints as a text that parses back to the same parts,
// and that text is a fixed point of printing.
#include "url/url.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Only the fields listed here take part, so a part added to URL goes unchecked until it is
// compared here too.
bool sameParts(const url::URL& a, const url::URL& b) {
  return a.Scheme == b.Scheme && a.Opaque == b.Opaque && a.User == b.User && a.Host == b.Host &&
         a.Path == b.Path && a.OmitHost == b.OmitHost && a.ForceQuery == b.ForceQuery &&
         a.RawQuery == b.RawQuery && a.Fragment == b.Fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Runs before Parse, so that bytes which are no URL at all still exercise both escape pairs.
  if (url::PathUnescape(url::PathEscape(text)) != text) std::abort();
  if (url::QueryUnescape(url::QueryEscape(text)) != text) std::abort();

  auto u = url::Parse(text);
  if (!u) {
    if (!u.error().Message().starts_with("parse \"")) std::abort();
    return 0;
  }
  std::string printed = u->String();
  auto again = url::Parse(printed);
  if (!again || !sameParts(*u, *again) || again->String() != printed) std::abort();

  // An empty port passes: find_first_not_of finds nothing in an empty string and returns npos.
  std::string port = u->Port();
  if (port.find_first_not_of("0123456789") != std::string::npos) std::abort();
  if (u->Hostname().size() > u->Host.size()) std::abort();

  // Asks PasswordSet and not whether the password is empty, so a set but empty password must come
  // back as the placeholder as well.
  if (u->User && u->User->PasswordSet) {
    auto redacted = url::Parse(u->Redacted());
    if (!redacted || redacted->User->Password != "xxxxx") std::abort();
  }
  return 0;
}
