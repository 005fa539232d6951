// Split-tunnel rule sets. A rule file says, prefix by prefix, whether
// traffic to a destination goes through the tunnel (proxy) or straight out
// of the physical interface (direct), and ends with the fallback for every
// other destination:
//
//   # the office network through the tunnel, the rest directly
//   10.0.0.0/8, proxy
//   2001:db8::/32, proxy
//   all, direct
//
// A parsed Set is immutable and safe to read from many threads at once; it
// answers the longest-prefix match per destination and lists the prefixes
// that differ from the fallback, which native mode turns into routes. The
// editing operations add rule lines to a text without touching anything the
// user wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"
#include "rules/trie.h"

namespace rules {

enum class Action : std::uint8_t {
  kNone = 0,    // only in the tries: no rule ends here
  kProxy = 1,   // through the tunnel
  kDirect = 2,  // out of the physical interface
};

// "proxy", "direct", or "?" for any other value.
std::string_view String(Action a);

// One line of a rule file.
struct Rule {
  netip::Prefix Prefix;  // masked; the zero prefix for the fallback
  bool All = false;      // the fallback rule ("all, ...")
  rules::Action Action = rules::Action::kNone;
  int Line = 0;  // 1-based; for a repeated prefix, the line of its last occurrence

  bool operator==(const Rule&) const = default;
};

// The detail of a parse error tied to a line; the error's message is
// "line LINE: MSG".
struct Error {
  int Line = 0;
  std::string Msg;
};

// The longest line a rule file or prefix list may have; a longer one ends
// the parse with base::kLineTooLong.
inline constexpr std::size_t kMaxLine = 1 << 20;
// The largest rule file kept for a tunnel: 4 MiB.
inline constexpr std::size_t kMaxText = 4 << 20;

class Set {
 public:
  // The rules in file order, the fallback last.
  const std::vector<Rule>& Rules() const { return rules_; }
  // What destinations no prefix holds get.
  Action Fallback() const { return fallback_; }

  // The action of the longest prefix holding the destination (an IPv4-mapped
  // IPv6 address counts as IPv4), else the fallback. Allocates nothing.
  Action Lookup(const netip::Addr& dst) const;

  // The prefixes of one family whose action differs from the fallback, as
  // disjoint prefixes in ascending address order: exactly the addresses
  // whose Lookup is not the fallback. IPv4-mapped IPv6 addresses, which
  // Lookup takes as IPv4, follow the IPv6 rules here.
  std::vector<netip::Prefix> Exceptions(bool ipv6) const;

  // The nodes of both tries, for measuring.
  std::size_t NodeCount() const { return v4_.nodeCount() + v6_.nodeCount(); }

 private:
  friend struct setBuilder;
  std::vector<Rule> rules_;
  Action fallback_ = Action::kNone;
  trie v4_{32}, v6_{128};
};

// A parsed rule file and the warnings about prefixes given twice with
// different actions, in line order.
struct Parsed {
  std::shared_ptr<const rules::Set> Set;
  std::vector<std::string> Warnings;
};

// Parses a rule file. A bad line fails with an error carrying an Error
// detail; a line longer than kMaxLine fails with base::kLineTooLong.
base::Result<Parsed> Parse(std::string_view text);

// "proxy" or "direct", white space around it and letter case ignored.
base::Result<Action> ParseAction(std::string_view text);

// A prefix in CIDR form (host bits cleared; an IPv4-mapped prefix stays
// IPv6) or an address (an IPv4-mapped one becomes IPv4, a zone is dropped)
// as the prefix holding just it. The text is not trimmed.
base::Result<netip::Prefix> ParsePrefix(std::string_view text);

// A plain list of prefixes or addresses, one a line, with the rule files'
// comments; in file order, duplicates kept. A list without any fails.
base::Result<std::vector<netip::Prefix>> ParseList(std::string_view text);

// The rules as a rule file: "all, ACTION" for the fallback, "PREFIX, ACTION"
// for the others, each line ending in "\n".
std::string Format(std::span<const Rule> rules);

// A rule text with lines added, and how many.
struct Edited {
  std::string Text;
  int Added = 0;
};

// Adds a rule with `action` for each prefix the text holds no rule for,
// right above the fallback line. Everything else stays byte for byte.
base::Result<Edited> Append(std::string_view text, std::span<const netip::Prefix> prefixes,
                            Action action);

// Adds the rules of `other` (which may lack a fallback) whose prefixes the
// text holds no rule for, each with its own action, right above the
// fallback line.
base::Result<Edited> Merge(std::string_view text, std::string_view other);

}  // namespace rules
