/*
 * Builds the folded trie prefix by prefix and reads it in two ways: by following one address down,
 * or by listing the ranges that depart from a fallback. Addresses become left-aligned 128-bit
 * keys, so both families share the bit arithmetic. Nodes refer to each other by index into one
 * vector, with 0 meaning no child. Adding a node may move that vector, so no reference into it may
 * be held across add.
 */
#include "rules/trie.h"

#include <algorithm>
#include <array>
#include <bit>

#include "rules/rules.h"

namespace rules {

trie::bits trie::bits::masked(int len) const {
  bits out;
  // Shifting a 64-bit word by 64 is undefined, so lengths 0 and 64 are kept out of the shifts. A
  // length of 8 shifts by 56 and keeps the top byte.
  if (len >= 64) {
    out.hi = hi;
  } else if (len > 0) {
    out.hi = hi & (~std::uint64_t(0) << (64 - len));
  }
  if (len >= 128) {
    out.lo = lo;
  } else if (len > 64) {
    out.lo = lo & (~std::uint64_t(0) << (128 - len));
  }
  return out;
}

trie::bits trie::bits::with(int i, int bit) const {
  bits out = *this;
  std::uint64_t& word = i < 64 ? out.hi : out.lo;
  const std::uint64_t m = std::uint64_t(1) << (63 - i % 64);
  word = bit ? word | m : word & ~m;
  return out;
}

int trie::common(const bits& a, const bits& b, int limit) {
  int n = 0;
  if (std::uint64_t x = a.hi ^ b.hi) {
    n = std::countl_zero(x);
  } else {
    n = 64 + std::countl_zero(a.lo ^ b.lo);  // 128 when equal
  }
  return std::min(n, limit);
}

trie::bits trie::keyOf(const netip::Addr& a) const {
  bits k;
  auto b = a.Bytes();
  for (std::size_t i = 0; i < b.size() && i < 16; i++) {
    std::uint64_t& word = i < 8 ? k.hi : k.lo;
    word |= std::uint64_t(b[i]) << (56 - 8 * (i % 8));
  }
  return k;
}

netip::Prefix trie::prefixOf(const bits& k, int len) const {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; i++) b[i] = std::uint8_t((i < 8 ? k.hi : k.lo) >> (56 - 8 * (i % 8)));
  if (width_ == 32) return netip::Prefix(netip::Addr::From4({b[0], b[1], b[2], b[3]}), len);
  return netip::Prefix(netip::Addr::From16(b), len);
}

std::uint32_t trie::add(const node& n) {
  nodes_.push_back(n);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void trie::insert(const netip::Prefix& p, Action a) {
  const bits k = keyOf(p.Addr()).masked(p.Bits());
  const int len = p.Bits();
  if (nodes_.empty()) nodes_.push_back(node{});
  std::uint32_t i = 0;
  for (;;) {
    // On each turn nodes_[i] is a prefix of k no longer than len, so equal lengths mean the same
    // prefix.
    if (nodes_[i].len == len) {
      nodes_[i].action = a;
      return;
    }
    const int side = k.at(nodes_[i].len);
    const std::uint32_t c = nodes_[i].child[side];
    if (c == 0) {
      const std::uint32_t leaf = add(node{k, {}, std::uint8_t(len), a});
      nodes_[i].child[side] = leaf;
      return;
    }
    // A copy, as the add calls below may move nodes_.
    const node below = nodes_[c];
    const int shared = common(below.key, k, std::min<int>(below.len, len));
    if (shared == below.len) {
      i = c;
      continue;
    }
    // The new prefix leaves the folded chain above `below`: it either ends
    // there, or a node where the two paths part is needed.
    node fork{k.masked(shared), {}, std::uint8_t(shared), Action{}};
    if (shared == len) fork.action = a;
    fork.child[below.key.at(shared)] = c;
    if (shared < len) fork.child[k.at(shared)] = add(node{k, {}, std::uint8_t(len), a});
    const std::uint32_t f = add(fork);
    nodes_[i].child[side] = f;
    return;
  }
}

Action trie::lookup(const netip::Addr& a) const {
  Action found{};
  if (nodes_.empty()) return found;
  const bits k = keyOf(a);
  std::uint32_t i = 0;
  for (;;) {
    const node& n = nodes_[i];
    // Folding skips bits, so the whole key is compared here; a mismatch means that neither this
    // node nor anything under it holds the address.
    if (common(n.key, k, n.len) < n.len) break;
    if (n.action != Action{}) found = n.action;
    if (n.len >= width_) break;
    i = n.child[k.at(n.len)];
    if (i == 0) break;
  }
  return found;
}

void trie::exceptions(Action fallback, std::vector<netip::Prefix>& out) const {
  if (!nodes_.empty()) walk(0, fallback, fallback, out);
}

// Depth-first, smaller addresses first. A child below a folded chain stands
// for one node per skipped depth, each with one side empty; those empty
// sides are emitted in address order around the child's own subtree.
void trie::walk(std::uint32_t i, Action inherited, Action fallback,
                std::vector<netip::Prefix>& out) const {
  const node& n = nodes_[i];
  const Action effective = n.action != Action{} ? n.action : inherited;
  const bool differs = effective != fallback;
  if (n.child[0] == 0 && n.child[1] == 0) {
    if (differs) out.push_back(prefixOf(n.key, n.len));
    return;
  }
  for (int side = 0; side < 2; side++) {
    const std::uint32_t c = n.child[side];
    if (c == 0) {
      if (differs) out.push_back(prefixOf(n.key.with(n.len, side), n.len + 1));
      continue;
    }
    const node& below = nodes_[c];
    if (differs) {
      for (int d = n.len + 1; d < below.len; d++) {
        if (below.key.at(d) == 1) out.push_back(prefixOf(below.key.masked(d), d + 1));
      }
    }
    walk(c, effective, fallback, out);
    if (differs) {
      for (int d = below.len - 1; d > n.len; d--) {
        if (below.key.at(d) == 0) out.push_back(prefixOf(below.key.masked(d).with(d, 1), d + 1));
      }
    }
  }
}

}  // namespace rules
