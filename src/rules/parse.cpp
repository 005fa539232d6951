// The rule file grammar and the prefix list format: lines split at LF (a CR
// before it dropped), everything from the first "#" a comment, blank lines
// skipped, lines numbered from 1 counting every line.
#include <unordered_map>

#include "base/fmt.h"
#include "base/lines.h"
#include "base/strings.h"
#include "rules/rules.h"

namespace rules {

// Builds a Set from its parts; the tries are filled once, here.
struct setBuilder {
  // As a friend of Set it may write the private fields. Callers get the Set as const, so nothing
  // is added after this.
  static std::shared_ptr<const Set> build(std::vector<Rule> list, Action fallback) {
    auto s = std::make_shared<Set>();
    s->rules_ = std::move(list);
    s->fallback_ = fallback;
    for (const Rule& r : s->rules_) {
      // The fallback carries a zero prefix, which must not enter a trie; it lives in fallback_
      // instead.
      if (r.All) continue;
      (r.Prefix.Addr().Is4() ? s->v4_ : s->v6_).insert(r.Prefix, r.Action);
    }
    s->rules_.shrink_to_fit();
    s->v4_.shrink();
    s->v6_.shrink();
    return s;
  }
};

namespace {

base::Error lineError(int line, std::string msg) {
  std::string text = base::Sprintf("line %d: %s", line, msg);
  return base::Error::WithDetail(std::move(text), Error{line, std::move(msg)});
}

// Calls each(n, content) for every line that holds something once its
// comment is cut and it is trimmed; stops at the first failure of `each` or
// of the reader. Returns the number of lines read.
template <class F>
base::Result<int> eachLine(std::string_view text, F each) {
  base::LineReader reader(text, kMaxLine);
  std::string_view raw;
  std::optional<base::Error> readErr;
  int n = 0;
  while (reader.Next(raw, readErr)) {
    // Counted before anything is skipped, so the numbers match what an editor shows.
    n++;
    std::string_view line = base::TrimSpace(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    if (auto r = each(n, line); !r) return base::Fail(r.error());
  }
  if (readErr) return base::Fail(*readErr);
  return n;
}

}  // namespace

std::string_view String(Action a) {
  switch (a) {
    case Action::kProxy:
      return "proxy";
    case Action::kDirect:
      return "direct";
    default:
      return "?";
  }
}

base::Result<Action> ParseAction(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (base::EqualFoldASCII(t, "proxy")) return Action::kProxy;
  if (base::EqualFoldASCII(t, "direct")) return Action::kDirect;
  return base::Fail(base::Errorf("%q: the action is proxy or direct", text));
}

base::Result<netip::Prefix> ParsePrefix(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    if (auto a = netip::Addr::Parse(text)) {
      const netip::Addr plain = a->Unmap().WithZone("");
      return netip::Prefix(plain, plain.BitLen());
    }
  } else if (auto p = netip::Prefix::Parse(text)) {
    return p->Masked();
  }
  return base::Fail(base::Errorf("%q: not a prefix or an address", text));
}

base::Result<Parsed> Parse(std::string_view text) {
  std::vector<Rule> list;
  std::unordered_map<netip::Prefix, std::size_t> index;  // prefix -> its place in list
  std::vector<std::string> warnings;
  int fallbackLine = 0;
  Action fallback = Action::kNone;

  auto lines = eachLine(text, [&](int n, std::string_view line) -> base::Result<void> {
    // Any further rule fails here, a second "all" included; comments and blank lines do not reach
    // this point.
    if (fallbackLine != 0) {
      return base::Fail(lineError(
          n, base::Sprintf("a rule after the fallback (all, line %d): the fallback must be "
                           "the last rule",
                           fallbackLine)));
    }
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      return base::Fail(
          lineError(n, base::Sprintf("%q: a rule is <prefix or address>, proxy|direct", line)));
    }
    // All text after the first comma is the action, so a second comma on the line fails here. The
    // action is checked before the prefix and is the one reported when both are bad.
    auto action = ParseAction(line.substr(comma + 1));
    if (!action) return base::Fail(lineError(n, action.error().Message()));
    const std::string_view left = base::TrimSpace(line.substr(0, comma));
    if (base::EqualFoldASCII(left, "all")) {
      list.push_back(Rule{netip::Prefix(), true, *action, n});
      fallback = *action;
      fallbackLine = n;
      return base::Ok();
    }
    auto prefix = ParsePrefix(left);
    if (!prefix) return base::Fail(lineError(n, prefix.error().Message()));
    Rule rule{*prefix, false, *action, n};
    // list.size() is the place the rule takes if the prefix is new; for a known prefix,
    // try_emplace leaves the stored place alone.
    auto [it, added] = index.try_emplace(*prefix, list.size());
    if (added) {
      list.push_back(rule);
      return base::Ok();
    }
    Rule& earlier = list[it->second];
    if (earlier.Action != rule.Action) {
      warnings.push_back(base::Sprintf("line %d: %s is also on line %d with %s; line %d wins", n,
                                       *prefix, earlier.Line, String(earlier.Action), n));
    }
    earlier = rule;
    return base::Ok();
  });
  if (!lines) return base::Fail(lines.error());
  if (fallbackLine == 0) {
    // *lines is the number of lines read, so the error points at the end of the text.
    return base::Fail(
        lineError(*lines, "no fallback: the last rule must be \"all, proxy\" or \"all, direct\""));
  }
  return Parsed{setBuilder::build(std::move(list), fallback), std::move(warnings)};
}

base::Result<std::vector<netip::Prefix>> ParseList(std::string_view text) {
  std::vector<netip::Prefix> out;
  auto lines = eachLine(text, [&](int n, std::string_view line) -> base::Result<void> {
    auto p = ParsePrefix(line);
    if (!p) return base::Fail(lineError(n, p.error().Message()));
    out.push_back(*p);
    return base::Ok();
  });
  if (!lines) return base::Fail(lines.error());
  // A text of comments alone passes eachLine without an error, so the empty result is caught here.
  if (out.empty()) return base::Fail(base::Error("the list has no prefixes"));
  return out;
}

}  // namespace rules
