/*
 * Converts address ranges into prefixes and decides coverage by treating addresses as 128-bit
 * integers. Ranges pass through cover, which hands each prefix to a callback that either collects
 * it or merely counts it; the collected lists feed route building, the choice of own subnets and
 * the check of allowed prefixes. Coverage runs the other way: prefixes become first-to-last
 * intervals, merged once and then searched. The functions share no state, so they may be called in
 * any order.
 */
#include "engine/routes.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>
#include <vector>

#include "base/fmt.h"

namespace engine {

namespace {

// Addresses as numbers, for the range arithmetic.
__extension__ typedef unsigned __int128 u128;

// The first byte becomes the most significant, so within a family numeric order is address order:
// bytes 10, 0, 0, 1 give 0x0A000001. The family itself is lost, and callers must keep track of it.
u128 number(const netip::Addr& a) {
  u128 v = 0;
  for (std::uint8_t b : a.Bytes()) v = v << 8 | b;
  return v;
}

// The inverse of number: bytes are filled from the last one back, and for 32 bits only b[0] to
// b[3] are used.
netip::Addr address(u128 v, int bits) {
  std::array<std::uint8_t, 16> b{};
  for (int i = bits / 8 - 1; i >= 0; i--, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  if (bits == 32) return netip::Addr::From4({b[0], b[1], b[2], b[3]});
  return netip::Addr::From16(b);
}

// Gives the alignment limit of a block, since 2^k addresses can form a prefix only from a multiple
// of 2^k. Zero is aligned to every size, hence the full width.
int trailingZeros(u128 v, int width) {
  if (v == 0) return width;
  const auto lo = static_cast<std::uint64_t>(v);
  if (lo != 0) return std::countr_zero(lo);
  return 64 + std::countr_zero(static_cast<std::uint64_t>(v >> 64));
}

// The largest k with 2^k <= v, for v > 0.
int floorLog2(u128 v) {
  // Works on 64-bit halves; 6, for example, has 61 leading zeros and gives 63 - 61 = 2.
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  if (hi != 0) return 127 - std::countl_zero(hi);
  return 63 - std::countl_zero(static_cast<std::uint64_t>(v));
}

// Calls each(network, length) for the fewest prefixes covering start..end
// (addresses of `width` bits, start <= end), in ascending order: from each
// address the largest block that starts there and ends at or before end.
// The work grows with the number of prefixes, at most two per bit.
template <class Each>
void cover(u128 start, u128 end, int width, Each each) {
  u128 cur = start;
  for (;;) {
    const u128 span = end - cur;  // the block may hold span + 1 addresses
    // For the whole IPv6 space span + 1 would wrap to 0, which floorLog2 does not accept.
    const int fits = span == ~u128(0) ? 128 : floorLog2(span + 1);
    const int k = std::min(trailingZeros(cur, width), fits);
    each(cur, width - k);
    // Has to come before the shift below, which is undefined for k = 128.
    if (k == width) return;  // the whole family
    const u128 last = cur + ((u128(1) << k) - 1);
    // Compared before stepping on, because last + 1 would wrap to 0 at the top of the IPv6 space.
    if (last == end) return;
    cur = last + 1;
  }
}

// Cover subtracts unsigned numbers and relies on start <= end in one family; start equal to end is
// valid and gives a single-address prefix.
bool validRange(const netip::Addr& start, const netip::Addr& end) {
  return start.IsValid() && start.BitLen() == end.BitLen() && !(end < start);
}

// The first and last address of a prefix, as numbers.
std::pair<u128, u128> bounds(const netip::Prefix& p) {
  const netip::Prefix m = p.Masked();
  const int host = m.Addr().BitLen() - m.Bits();
  const u128 first = number(m.Addr());
  return {first, first | (host == 128 ? ~u128(0) : (u128(1) << host) - 1)};
}

// The addresses a list of prefixes of one family covers, as sorted disjoint
// intervals, so that whether a prefix is covered takes one search however
// the list splits it.
class coverage {
 public:
  coverage(std::span<const netip::Prefix> list, int width) {
    std::vector<std::pair<u128, u128>> all;
    for (const auto& q : list) {
      if (q.IsValid() && q.Addr().BitLen() == width) all.push_back(bounds(q));
    }
    std::sort(all.begin(), all.end());
    for (const auto& [first, last] : all) {
      if (!spans_.empty() &&
          (spans_.back().second == ~u128(0) || first <= spans_.back().second + 1)) {
        spans_.back().second = std::max(spans_.back().second, last);
      } else {
        spans_.emplace_back(first, last);
      }
    }
  }

  // Whether every address of p (of this family) lies in the list's prefixes.
  bool Covers(const netip::Prefix& p) const {
    const auto [first, last] = bounds(p);
    // Finds the first interval starting after p; only the one before it can hold p, as the
    // intervals are disjoint with gaps between them.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), first,
                               [](u128 v, const std::pair<u128, u128>& s) { return v < s.first; });
    return it != spans_.begin() && std::prev(it)->second >= last;
  }

 private:
  std::vector<std::pair<u128, u128>> spans_;
};

netip::Prefix must(base::Result<netip::Prefix> p) {
  return p ? *p : netip::Prefix();
}

// Appends p, or its two halves when it is a /0.
void appendRoute(std::vector<netip::Prefix>& out, const netip::Prefix& p) {
  if (p.IsValid() && p.Bits() == 0) {
    auto h = halves(p);
    out.insert(out.end(), h.begin(), h.end());
  } else {
    out.push_back(p);
  }
}

}  // namespace

bool prefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (auto c = a.Masked().Addr() <=> b.Masked().Addr(); c != 0) return c < 0;
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}

std::vector<netip::Prefix> sortedPrefixes(std::span<const netip::Prefix> list) {
  std::vector<netip::Prefix> out(list.begin(), list.end());
  std::sort(out.begin(), out.end(), prefixLess);
  return out;
}

std::vector<netip::Prefix> routePrefixes(std::span<const capsule::RouteRange> ranges,
                                         const std::optional<std::vector<netip::Prefix>>& local,
                                         std::span<const netip::Prefix> addresses) {
  std::vector<netip::Prefix> out;
  // A present but empty list still counts as local routes: only the own subnets remain, not the
  // advertised prefixes.
  if (local) {
    for (const auto& p : *local) appendRoute(out, p.Masked());
    auto own = ownSubnets(ranges, addresses);
    out.insert(out.end(), own.begin(), own.end());
  } else {
    for (const auto& p : advertisedPrefixes(ranges)) appendRoute(out, p);
  }
  std::sort(out.begin(), out.end(), prefixLess);
  // std::unique removes only neighbours, so it depends on the sort above. Repeats arise when two
  // addresses share a subnet or a local route equals one.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) {
                          return a.Addr() == b.Addr() && a.Bits() == b.Bits();
                        }),
            out.end());
  return out;
}

std::array<netip::Prefix, 2> halves(const netip::Prefix& all) {
  return split(all);
}

std::vector<netip::Prefix> advertisedPrefixes(std::span<const capsule::RouteRange> ranges) {
  std::vector<netip::Prefix> out;
  for (const auto& r : ranges) {
    if (r.Protocol != 0) continue;
    auto ps = rangePrefixes(r.Start, r.End);
    out.insert(out.end(), ps.begin(), ps.end());
  }
  return out;
}

std::vector<netip::Prefix> rangePrefixes(const netip::Addr& start, const netip::Addr& end) {
  std::vector<netip::Prefix> out;
  if (!validRange(start, end)) return out;
  const int width = start.BitLen();
  cover(number(start), number(end), width,
        [&](u128 net, int bits) { out.emplace_back(address(net, width), bits); });
  return out;
}

base::Result<void> checkRouteCount(std::span<const capsule::RouteRange> ranges) {
  std::size_t v4 = 0, v6 = 0;
  for (const auto& r : ranges) {
    if (r.Protocol != 0 || !validRange(r.Start, r.End)) continue;
    // Overlapping or repeated ranges count each time, so the count can exceed what routePrefixes
    // keeps.
    std::size_t& n = r.Start.Is4() ? v4 : v6;
    cover(number(r.Start), number(r.End), r.Start.BitLen(),
          [&](u128, int bits) { n += bits == 0 ? 2 : 1; });
  }
  if (std::size_t n = std::max(v4, v6); n > kMaxRoutes) {
    return base::Fail(base::Errorf("too many routes: %d (at most %d)", n, kMaxRoutes));
  }
  return base::Ok();
}

std::vector<netip::Prefix> ownSubnets(std::span<const capsule::RouteRange> ranges,
                                      std::span<const netip::Prefix> addresses) {
  std::vector<netip::Prefix> out;
  auto advertised = advertisedPrefixes(ranges);
  for (const auto& a : addresses) {
    const netip::Prefix* best = nullptr;
    for (const auto& p : advertised) {
      if (p.Bits() >= 1 && p.Contains(a.Addr()) && (!best || p.Bits() > best->Bits())) best = &p;
    }
    if (best) out.push_back(*best);
  }
  return out;
}

std::vector<netip::Prefix> notRouted(std::span<const capsule::RouteRange> ranges,
                                     std::span<const netip::Prefix> allowed) {
  std::vector<netip::Prefix> out;
  auto advertised = advertisedPrefixes(ranges);
  // Built once per family, so each allowed prefix then costs a single binary search.
  const coverage v4(advertised, 32), v6(advertised, 128);
  for (const auto& a : allowed) {
    netip::Prefix p = a.Masked();
    if (!p.IsValid() || !(p.Addr().Is4() ? v4 : v6).Covers(p)) out.push_back(p);
  }
  return out;
}

bool covered(const netip::Prefix& p, std::span<const netip::Prefix> list) {
  return p.IsValid() && coverage(list, p.Addr().BitLen()).Covers(p);
}

std::array<netip::Prefix, 2> split(const netip::Prefix& p) {
  // An invalid or full-length prefix has no halves and yields two default prefixes.
  if (!p.IsValid() || p.Bits() >= p.Addr().BitLen()) return {};
  netip::Prefix net = p.Masked();
  int n = p.Bits();
  auto bytes = net.Addr().As16();
  int at = n + (net.Addr().Is4() ? 96 : 0);  // As16 puts IPv4 in the last 4 bytes
  bytes[at / 8] |= std::uint8_t(0x80 >> (at % 8));
  netip::Addr high = netip::Addr::From16(bytes);
  // Without this the upper half of an IPv4 prefix would be an IPv4-mapped IPv6 address.
  if (net.Addr().Is4()) high = high.Unmap();
  return {netip::Prefix(net.Addr(), n + 1), netip::Prefix(high, n + 1)};
}

// Looks for the exact /1 entries, so it expects a list where each /0 is already split, as
// routePrefixes returns it.
bool fullTunnel(std::span<const netip::Prefix> routes) {
  auto has = [&](std::string_view text) {
    netip::Prefix want = must(netip::Prefix::Parse(text));
    return std::find(routes.begin(), routes.end(), want) != routes.end();
  };
  return (has("0.0.0.0/1") && has("128.0.0.0/1")) || (has("::/1") && has("8000::/1"));
}

}  // namespace engine
