/*
 * Picks the trie by address family, turns its kNone answer into the fallback, and writes rules
 * back in the form Parse reads.
 */
#include "base/fmt.h"
#include "rules/rules.h"

namespace rules {

Action Set::Lookup(const netip::Addr& dst) const {
  const netip::Addr a = dst.Unmap();
  // An invalid address has no family, so neither trie can be asked.
  if (!a.IsValid()) return fallback_;
  const Action found = (a.Is4() ? v4_ : v6_).lookup(a);
  return found != Action::kNone ? found : fallback_;
}

std::vector<netip::Prefix> Set::Exceptions(bool ipv6) const {
  std::vector<netip::Prefix> out;
  (ipv6 ? v6_ : v4_).exceptions(fallback_, out);
  return out;
}

std::string Format(std::span<const Rule> rules) {
  std::string out;
  for (const Rule& r : rules) {
    if (r.All) {
      out += base::Sprintf("all, %s\n", String(r.Action));
    } else {
      out += base::Sprintf("%s, %s\n", r.Prefix, String(r.Action));
    }
  }
  return out;
}

}  // namespace rules
