/*
 * Reads addresses and ICMP messages out of raw IP packets and builds ICMP packets as new vectors.
 * Parsing switches on the version nibble and checks the length before it touches a fixed offset,
 * so a short packet gives nullopt instead of a read past its end. Building has two layers:
 * EchoRequest and TooBig lay out the ICMP message with its checksum bytes left zero, then
 * ICMPPacket puts the IP header in front and fills in the checksums. No state is shared between
 * calls, and a refusal to build is an empty vector.
 */
#include "packet/packet.h"

#include <algorithm>
#include <array>

#include "packet/bytes.h"

namespace packet {

namespace {

constexpr std::uint8_t kICMP = 1;
constexpr std::uint8_t kICMPv6 = 58;

// Reads without a bounds check, as addr16 does: the caller must already know that the packet holds
// the whole address at this offset.
netip::Addr addr4(std::span<const std::uint8_t> pkt, std::size_t at) {
  return netip::Addr::From4({pkt[at], pkt[at + 1], pkt[at + 2], pkt[at + 3]});
}

netip::Addr addr16(std::span<const std::uint8_t> pkt, std::size_t at) {
  std::array<std::uint8_t, 16> b;
  std::copy_n(pkt.begin() + std::ptrdiff_t(at), 16, b.begin());
  return netip::Addr::From16(b);
}

}  // namespace

std::optional<AddrPair> Addrs(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  switch (pkt[0] >> 4) {
    case 4:
      if (pkt.size() < 20) return std::nullopt;
      return AddrPair{addr4(pkt, 12), addr4(pkt, 16)};
    case 6:
      if (pkt.size() < 40) return std::nullopt;
      return AddrPair{addr16(pkt, 8), addr16(pkt, 24)};
    default:
      return std::nullopt;
  }
}

std::optional<ICMPMessage> ICMP(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  switch (pkt[0] >> 4) {
    case 4: {
      if (pkt.size() < 20 || pkt[9] != kICMP || detail::isFragment4(pkt)) return std::nullopt;
      std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
      std::size_t total = detail::get16(pkt, 2);
      // The message is cut by the header's total length, not by the buffer: with ihl 20 and total
      // 84 in a 100-byte buffer it is 64 bytes, and the 16 trailing bytes are left out.
      if (ihl < 20 || total < ihl + 8 || total > pkt.size()) return std::nullopt;
      return ICMPMessage{addr4(pkt, 12), addr4(pkt, 16), pkt.subspan(ihl, total - ihl)};
    }
    case 6: {
      if (pkt.size() < 40 || pkt[6] != kICMPv6) return std::nullopt;
      std::size_t payload = detail::get16(pkt, 4);
      if (payload < 8 || 40 + payload > pkt.size()) return std::nullopt;
      return ICMPMessage{addr16(pkt, 8), addr16(pkt, 24), pkt.subspan(40, payload)};
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::uint8_t> ICMPPacket(const netip::Addr& src, const netip::Addr& dst,
                                     std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  if (message.size() < 8 || src.BitLen() != dst.BitLen()) return out;
  if (src.Is4()) {
    // The IPv4 total length counts the 20-byte header, so at most 65515 message bytes fit; the
    // IPv6 length field leaves its 40-byte header out and allows 65535.
    if (message.size() > 0xffff - 20) return out;
    out.resize(20 + message.size());
    std::span<std::uint8_t> p(out);
    p[0] = 0x45;
    detail::put16(p, 2, std::uint16_t(out.size()));
    p[8] = 64;
    p[9] = kICMP;
    std::ranges::copy(src.Bytes(), p.begin() + 12);
    std::ranges::copy(dst.Bytes(), p.begin() + 16);
    // The vector starts zeroed, so the checksum field counts as zero in this sum; every other
    // header byte must be in place before it.
    detail::put16(p, 10, Checksum(p.first(20)));
    auto msg = p.subspan(20);
    std::ranges::copy(message, msg.begin());
    // The field lies inside the summed range, so whatever the caller left there has to be cleared
    // first.
    detail::put16(msg, 2, 0);
    detail::put16(msg, 2, Checksum(msg));
    return out;
  }
  if (src.Is6()) {
    if (message.size() > 0xffff) return out;
    out.resize(40 + message.size());
    std::span<std::uint8_t> p(out);
    p[0] = 0x60;
    detail::put16(p, 4, std::uint16_t(message.size()));
    p[6] = kICMPv6;
    p[7] = 255;
    std::ranges::copy(src.Bytes(), p.begin() + 8);
    std::ranges::copy(dst.Bytes(), p.begin() + 24);
    auto msg = p.subspan(40);
    std::ranges::copy(message, msg.begin());
    detail::put16(msg, 2, 0);
    // Unlike ICMP over IPv4, the ICMPv6 checksum also covers the addresses, so it must be computed
    // with the same src and dst that went into the header.
    auto pseudo = PseudoHeaderSum(src, dst, kICMPv6, std::uint32_t(message.size()));
    detail::put16(msg, 2, Checksum(msg, pseudo));
    return out;
  }
  return out;
}

std::vector<std::uint8_t> EchoRequest(const netip::Addr& src, const netip::Addr& dst,
                                      std::uint16_t id, std::uint16_t seq,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> msg(8 + payload.size());
  std::span<std::uint8_t> m(msg);
  // Only src picks the echo type; a dst of the other family is caught by ICMPPacket, which then
  // returns an empty vector.
  m[0] = src.Is4() ? 8 : 128;
  detail::put16(m, 4, id);
  detail::put16(m, 6, seq);
  std::ranges::copy(payload, m.begin() + 8);
  return ICMPPacket(src, dst, msg);
}

namespace {

// ICMP error messages are never answered with another error, which keeps two
// hosts from bouncing errors at each other.
bool isICMPError4(std::uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}
bool isICMPError6(std::uint8_t type) {
  return type < 128;
}

// Reply sizes that every host on the path accepts: the IPv4 minimum
// reassembly size and the IPv6 minimum MTU.
constexpr std::size_t kMaxReply4 = 576;
constexpr std::size_t kMaxReply6 = 1280;

std::vector<std::uint8_t> tooBigMessage(std::uint8_t type, std::uint8_t code,
                                        std::span<const std::uint8_t> quote, std::size_t max) {
  // Here max is the room behind the IP header. For IPv4 it is 576 - 20 = 556, so a 1500-byte
  // packet is quoted up to 548 bytes, while a 100-byte one is quoted whole.
  std::vector<std::uint8_t> msg(8 + std::min(quote.size(), max - 8));
  msg[0] = type;
  msg[1] = code;
  std::copy_n(quote.begin(), msg.size() - 8, msg.begin() + 8);
  return msg;
}

}  // namespace

std::vector<std::uint8_t> TooBig(std::span<const std::uint8_t> pkt, int mtu) {
  auto addrs = Addrs(pkt);
  if (!addrs) return {};
  // A negative mtu is reported as 0 instead of wrapping to a huge unsigned value.
  std::uint32_t mtu32 = std::uint32_t(std::max(mtu, 0));
  if (addrs->Src.Is4()) {
    // A non-initial fragment does not show what it carries: not answered.
    if (detail::get16(pkt, 6) & 0x1fff) return {};
    std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
    // The type byte is read only when the header length is plausible and the packet reaches past
    // it; Addrs has vouched for no more than the first 20 bytes.
    if (pkt[9] == kICMP && ihl >= 20 && pkt.size() > ihl && isICMPError4(pkt[ihl])) return {};
    auto msg = tooBigMessage(3, 4, pkt, kMaxReply4 - 20);
    detail::put16(msg, 6, std::uint16_t(std::min<std::uint32_t>(mtu32, 0xffff)));
    return ICMPPacket(addrs->Dst, addrs->Src, msg);
  }
  if (pkt[6] == kICMPv6 && pkt.size() > 40 && isICMPError6(pkt[40])) return {};
  auto msg = tooBigMessage(2, 0, pkt, kMaxReply6 - 40);
  detail::put32(msg, 4, mtu32);
  return ICMPPacket(addrs->Dst, addrs->Src, msg);
}

}  // namespace packet
