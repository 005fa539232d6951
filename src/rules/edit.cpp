// Adding rules to a rule text. The text stays as the user wrote it (blank
// lines, comments, spacing, CRLF line ends); only whole lines are inserted,
// right above the fallback line.
#include <unordered_set>

#include "base/fmt.h"
#include "rules/rules.h"

namespace rules {
namespace {

// The prefixes of the set's rules other than the fallback.
std::unordered_set<netip::Prefix> prefixesOf(const Set& s) {
  std::unordered_set<netip::Prefix> out;
  for (const Rule& r : s.Rules()) {
    if (!r.All) out.insert(r.Prefix);
  }
  return out;
}

int fallbackLine(const Set& s) {
  return s.Rules().back().Line;
}

// The text with the lines (each without its line end) inserted before line
// `before` (1-based), each ending in "\n".
std::string insertLines(std::string_view text, int before, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (int n = 1; n < before; n++) at = text.find('\n', at) + 1;
  std::string out(text.substr(0, at));
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  out += text.substr(at);
  return out;
}

base::Result<Edited> finish(std::string_view text, const Set& s,
                            const std::vector<std::string>& lines) {
  if (lines.empty()) return Edited{std::string(text), 0};
  return Edited{insertLines(text, fallbackLine(s), lines), static_cast<int>(lines.size())};
}

std::string ruleLine(const netip::Prefix& p, Action a) {
  return base::Sprintf("%s, %s", p, String(a));
}

}  // namespace

base::Result<Edited> Append(std::string_view text, std::span<const netip::Prefix> prefixes,
                            Action action) {
  if (action != Action::kProxy && action != Action::kDirect) {
    return base::Fail(base::Errorf("%q: the action is proxy or direct", String(action)));
  }
  auto parsed = Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  const Set& s = *parsed->Set;
  auto held = prefixesOf(s);
  std::vector<std::string> lines;
  for (const netip::Prefix& given : prefixes) {
    if (!given.IsValid()) {
      return base::Fail(base::Errorf("%q: not a prefix or an address", given.String()));
    }
    const netip::Prefix p = given.Masked();
    if (!held.insert(p).second) continue;
    lines.push_back(ruleLine(p, action));
  }
  return finish(text, s, lines);
}

base::Result<Edited> Merge(std::string_view text, std::string_view other) {
  auto parsed = Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  auto more = Parse(other);
  if (!more) {
    const Error* e = more.error().As<Error>();
    if (e == nullptr || !e->Msg.starts_with("no fallback")) return base::Fail(more.error());
    more = Parse(std::string(other) + "\nall, proxy\n");
    if (!more) return base::Fail(more.error());
  }
  const Set& s = *parsed->Set;
  auto held = prefixesOf(s);
  std::vector<std::string> lines;
  for (const Rule& r : more->Set->Rules()) {
    if (r.All || !held.insert(r.Prefix).second) continue;
    lines.push_back(ruleLine(r.Prefix, r.Action));
  }
  return finish(text, s, lines);
}

}  // namespace rules
