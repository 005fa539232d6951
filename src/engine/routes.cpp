#include "engine/routes.h"

#include <algorithm>

#include "packet/packet.h"

namespace engine {

namespace {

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

bool sameFamily(const netip::Prefix& a, const netip::Prefix& b) {
  return a.Addr().BitLen() == b.Addr().BitLen();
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
  if (local) {
    for (const auto& p : *local) appendRoute(out, p.Masked());
    auto own = ownSubnets(ranges, addresses);
    out.insert(out.end(), own.begin(), own.end());
  } else {
    for (const auto& p : advertisedPrefixes(ranges)) appendRoute(out, p);
  }
  std::sort(out.begin(), out.end(), prefixLess);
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
  if (!start.IsValid() || start.BitLen() != end.BitLen() || end < start) return out;
  netip::Addr cur = start;
  while (true) {
    // The largest block that starts at cur and ends at or before end; the
    // full-length prefix always qualifies.
    netip::Prefix block;
    for (int bits = 0; bits <= cur.BitLen(); bits++) {
      netip::Prefix p = must(cur.PrefixOf(bits));
      if (p.Addr() == cur && packet::LastAddr(p) <= end) {
        block = p;
        break;
      }
    }
    out.push_back(block);
    netip::Addr last = packet::LastAddr(block);
    if (last == end) break;
    cur = last.Next();
  }
  return out;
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
  for (const auto& a : allowed) {
    netip::Prefix p = a.Masked();
    if (!covered(p, advertised)) out.push_back(p);
  }
  return out;
}

bool covered(const netip::Prefix& p, std::span<const netip::Prefix> list) {
  if (!p.IsValid()) return false;
  bool narrowerInside = false;
  for (const auto& q : list) {
    if (!q.IsValid() || !sameFamily(p, q)) continue;
    if (q.Bits() <= p.Bits() && q.Contains(p.Addr())) return true;
    if (q.Bits() > p.Bits() && p.Contains(q.Addr())) narrowerInside = true;
  }
  if (!narrowerInside) return false;
  auto [lo, hi] = split(p);
  return covered(lo, list) && covered(hi, list);
}

std::array<netip::Prefix, 2> split(const netip::Prefix& p) {
  if (!p.IsValid() || p.Bits() >= p.Addr().BitLen()) return {};
  netip::Prefix net = p.Masked();
  int n = p.Bits();
  auto bytes = net.Addr().As16();
  int at = n + (net.Addr().Is4() ? 96 : 0);  // As16 puts IPv4 in the last 4 bytes
  bytes[at / 8] |= std::uint8_t(0x80 >> (at % 8));
  netip::Addr high = netip::Addr::From16(bytes);
  if (net.Addr().Is4()) high = high.Unmap();
  return {netip::Prefix(net.Addr(), n + 1), netip::Prefix(high, n + 1)};
}

bool fullTunnel(std::span<const netip::Prefix> routes) {
  auto has = [&](std::string_view text) {
    netip::Prefix want = must(netip::Prefix::Parse(text));
    return std::find(routes.begin(), routes.end(), want) != routes.end();
  };
  return (has("0.0.0.0/1") && has("128.0.0.0/1")) || (has("::/1") && has("8000::/1"));
}

}  // namespace engine
