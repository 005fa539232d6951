#include <utility>

#include "packet/bytes.h"
#include "packet/packet.h"

namespace packet {

namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kSYN = 0x02;

// The TCP segment of an unfragmented IPv4 or IPv6 (no extension header)
// packet, and the IP overhead that MSS leaves out; nullopt when the packet
// does not carry TCP that way.
std::optional<std::pair<std::span<std::uint8_t>, int>> tcpSegment(std::span<std::uint8_t> pkt) {
  switch (pkt[0] >> 4) {
    case 4: {
      if (pkt[9] != kTCP || detail::isFragment4(pkt)) return std::nullopt;
      std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
      std::size_t total = detail::get16(pkt, 2);
      if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
      return std::pair(pkt.subspan(ihl, total - ihl), 40);
    }
    case 6: {
      if (pkt.size() < 40 || pkt[6] != kTCP) return std::nullopt;
      std::size_t payload = detail::get16(pkt, 4);
      if (payload + 40 > pkt.size()) return std::nullopt;
      return std::pair(pkt.subspan(40, payload), 60);
    }
    default:
      return std::nullopt;
  }
}

std::uint16_t swap16(std::uint16_t v) {
  return std::uint16_t(v << 8 | v >> 8);
}

// Rewrites the 16-bit field at `at` and adjusts the checksum at `sumAt`
// incrementally: HC' = ~(~HC + ~m + m'). A field at an odd offset sits across
// two checksum words, where its bytes count swapped.
void replace16(std::span<std::uint8_t> seg, std::size_t at, std::size_t sumAt, std::uint16_t v) {
  std::uint16_t old = detail::get16(seg, at);
  detail::put16(seg, at, v);
  if (at & 1) {
    old = swap16(old);
    v = swap16(v);
  }
  std::uint32_t s =
      std::uint32_t(std::uint16_t(~detail::get16(seg, sumAt))) + std::uint16_t(~old) + v;
  detail::put16(seg, sumAt, Fold(s));
}

}  // namespace

bool ClampMSS(std::span<std::uint8_t> pkt, int mtu) {
  if (pkt.size() < 20) return false;
  auto tcp = tcpSegment(pkt);
  if (!tcp) return false;
  auto [seg, overhead] = *tcp;
  int mss = mtu - overhead;
  if (seg.size() < 20 || !(seg[13] & kSYN)) return false;
  std::size_t hlen = std::size_t(seg[12] >> 4) * 4;
  if (hlen < 20 || hlen > seg.size()) return false;

  for (std::size_t i = 20; i < hlen;) {
    std::uint8_t kind = seg[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (hlen - i < 2) break;
    std::size_t len = seg[i + 1];
    if (len < 2 || len > hlen - i) break;
    if (kind == 2 && len == 4) {
      if (mss < 0 || mss >= detail::get16(seg, i + 2)) return false;
      replace16(seg, i + 2, 16, std::uint16_t(mss));
      return true;
    }
    i += len;
  }
  return false;
}

}  // namespace packet
