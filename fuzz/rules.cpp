// Rule files and prefix lists: any bytes either parse or fail with a
// line-numbered error (or the reader's line-too-long error). A parsed set
// prints as a file that parses back to the same rules, and its exceptions
// are disjoint, ascending and differ from the fallback (IPv4-mapped IPv6
// addresses excepted: Lookup takes them as IPv4, the IPv6 trie holds them).
#include "rules/rules.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/lines.h"

namespace {

void check(const base::Error& e) {
  if (e.As<rules::Error>() == nullptr && !e.SameAs(base::kLineTooLong) &&
      e.Message() != "the list has no prefixes") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = rules::ParseList(text); !list) check(list.error());

  auto parsed = rules::Parse(text);
  if (!parsed) {
    check(parsed.error());
    return 0;
  }
  const rules::Set& s = *parsed->Set;
  auto again = rules::Parse(rules::Format(s.Rules()));
  if (!again || !again->Warnings.empty() || again->Set->Rules().size() != s.Rules().size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < s.Rules().size(); i++) {
    const rules::Rule &a = s.Rules()[i], &b = again->Set->Rules()[i];
    if (a.Prefix != b.Prefix || a.All != b.All || a.Action != b.Action) std::abort();
    if (s.Lookup(a.Prefix.Addr()) == rules::Action::kNone) std::abort();
  }
  for (bool v6 : {false, true}) {
    netip::Addr last;
    for (const netip::Prefix& p : s.Exceptions(v6)) {
      if (p.Addr().Is6() != v6 || p.Masked() != p) std::abort();
      if (last.IsValid() && !(last < p.Addr())) std::abort();
      for (const netip::Addr& a : {p.Addr(), p.LastAddr()}) {
        if (!a.Is4In6() && s.Lookup(a) == s.Fallback()) std::abort();
      }
      last = p.LastAddr();
    }
  }
  return 0;
}
