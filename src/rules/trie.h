// The longest-prefix-match tree of one address family: a binary trie over
// the address bits (network order, most significant bit first) whose chains
// of single-child nodes are folded into their lower end. Each node holds the
// bits that lead to it, so a rule set of n prefixes takes at most 2n+1 nodes
// whatever their lengths, and a lookup still visits at most one node per
// depth (33 for IPv4, 129 for IPv6) and allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "netip/netip.h"

namespace rules {

enum class Action : std::uint8_t;

class trie {
 public:
  // bits: 32 for IPv4, 128 for IPv6.
  explicit trie(int bits) : width_(bits) {}

  // Gives the prefix (masked, of this family) the action. Each prefix is
  // inserted once.
  void insert(const netip::Prefix& p, Action a);

  // The action of the longest prefix that holds the address (of this
  // family), or Action 0 when none does.
  Action lookup(const netip::Addr& a) const;

  // Appends the disjoint prefixes, in ascending address order, whose
  // addresses get an action other than `fallback` from the longest match
  // with `fallback` for the addresses no prefix holds.
  void exceptions(Action fallback, std::vector<netip::Prefix>& out) const;

  std::size_t nodeCount() const { return nodes_.size(); }
  // Gives back the room kept for more nodes, once all are inserted.
  void shrink() { nodes_.shrink_to_fit(); }

 private:
  // Address bits in two words, the first bit of the address in the top bit
  // of hi; IPv4 uses the top 32 bits of hi.
  struct bits {
    std::uint64_t hi = 0, lo = 0;
    int at(int i) const { return int(i < 64 ? hi >> (63 - i) : lo >> (127 - i)) & 1; }
    bits masked(int len) const;
    bits with(int i, int bit) const;  // bit i set to `bit`
    bool operator==(const bits&) const = default;
  };
  struct node {
    bits key;                     // the node's path, masked to len
    std::uint32_t child[2] = {};  // indexes into nodes_; 0: none (the root is never a child)
    std::uint8_t len = 0;         // its depth: the number of bits of key that count
    Action action{};              // 0: no prefix ends here
  };

  bits keyOf(const netip::Addr& a) const;
  netip::Prefix prefixOf(const bits& k, int len) const;
  // The number of leading bits a and b share, at most `limit`.
  static int common(const bits& a, const bits& b, int limit);
  std::uint32_t add(const node& n);
  void walk(std::uint32_t i, Action inherited, Action fallback,
            std::vector<netip::Prefix>& out) const;

  int width_;
  std::vector<node> nodes_;  // nodes_[0] is the root, of depth 0, once anything is inserted
};

}  // namespace rules
