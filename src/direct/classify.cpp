/*
 * Reads addresses, protocol and ports out of raw IP packets, choosing the parser by the version in
 * the first four bits. Each parser checks lengths before it reads, and bounds the transport header
 * by the length the IP header states, not by the buffer. A later fragment still yields a result,
 * but with ports left false.
 */
#include "direct/classify.h"

#include <array>

#include "packet/bytes.h"

namespace direct {
namespace {

constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestOptions = 60;
// Extension headers looked through before giving up on a packet.
constexpr int kMaxExtensions = 8;

using packet::detail::get16;
using packet::detail::get32;

// Reads the ports (and TCP's flags and sequence number) of a transport
// header at `at`; false when the header is cut short.
bool transport(std::span<const std::uint8_t> pkt, std::size_t at, packetInfo& info) {
  std::size_t need = info.proto == kTCP ? 20 : 8;
  // The first test must come first: the subtraction is unsigned and would wrap if the offset lay
  // past the end.
  if (at > pkt.size() || pkt.size() - at < need) return false;
  info.ports = true;
  info.sport = get16(pkt, at);
  info.dport = get16(pkt, at + 2);
  if (info.proto == kTCP) {
    info.seq = get32(pkt, at + 4);
    info.tcpFlags = pkt[at + 13];
  }
  return true;
}

std::optional<packetInfo> classify4(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20) return std::nullopt;
  // The header length counts 4-byte words: a first byte of 0x45 gives 5 * 4 = 20.
  std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
  std::size_t total = get16(pkt, 2);
  if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
  packetInfo info;
  info.proto = pkt[9];
  if (info.proto != kTCP && info.proto != kUDP) return std::nullopt;
  info.src = netip::Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]});
  info.dst = netip::Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]});
  if (info.dst.IsMulticast() || info.dst.IsUnspecified() ||
      info.dst == netip::Addr::From4({255, 255, 255, 255})) {
    return std::nullopt;
  }
  // The low 13 bits are the fragment offset, so a packet with only the flag bits set (0x4000 or
  // 0x2000) still counts as first.
  bool first = (get16(pkt, 6) & 0x1fff) == 0;
  if (first && !transport(pkt.first(total), ihl, info)) return std::nullopt;
  return info;
}

std::optional<packetInfo> classify6(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 40) return std::nullopt;
  // The length field leaves out the fixed header: 1200 means the packet ends at 1240.
  std::size_t end = 40 + std::size_t(get16(pkt, 4));
  if (end > pkt.size()) return std::nullopt;
  pkt = pkt.first(end);
  packetInfo info;
  std::array<std::uint8_t, 16> a;
  std::copy_n(pkt.begin() + 8, 16, a.begin());
  info.src = netip::Addr::From16(a);
  std::copy_n(pkt.begin() + 24, 16, a.begin());
  info.dst = netip::Addr::From16(a);
  if (info.dst.IsMulticast() || info.dst.IsUnspecified()) return std::nullopt;

  std::uint8_t next = pkt[6];
  std::size_t at = 40;
  bool first = true;
  // One pass more than kMaxExtensions, so that a transport header right after the eighth extension
  // is still accepted.
  for (int i = 0; i <= kMaxExtensions; ++i) {
    if (next == kTCP || next == kUDP) {
      info.proto = next;
      if (first && !transport(pkt, at, info)) return std::nullopt;
      return info;
    }
    if (i == kMaxExtensions || pkt.size() - at < 8) return std::nullopt;
    switch (next) {
      case kHopByHop:
      case kRouting:
      case kDestOptions:
        next = pkt[at];
        // The length byte counts 8-byte units beyond the first: 1 means (1 + 1) * 8 = 16 bytes.
        at += (std::size_t(pkt[at + 1]) + 1) * 8;
        if (at > pkt.size()) return std::nullopt;
        break;
      case kFragment:
        next = pkt[at];
        at += 8;
        // The offset has already moved past the fragment header, so minus 6 is that header's bytes
        // 2 and 3. The mask drops the low flag bits: 0x0001 is a first fragment, 0x05a9 a later
        // one at 1448.
        if ((get16(pkt, at - 6) & 0xfff8) != 0) {
          // A later fragment: what follows is data, and only a transport
          // header named right here tells what the datagram carries.
          first = false;
          if (next != kTCP && next != kUDP) return std::nullopt;
        }
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<packetInfo> classify(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  switch (pkt[0] >> 4) {
    case 4:
      return classify4(pkt);
    case 6:
      return classify6(pkt);
    default:
      return std::nullopt;
  }
}

// Looks at the fixed header only, so ICMPv6 behind an extension header gives false.
bool isICMP(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return false;
  switch (pkt[0] >> 4) {
    case 4:
      return pkt.size() >= 20 && pkt[9] == 1;
    case 6:
      return pkt.size() >= 40 && pkt[6] == 58;
    default:
      return false;
  }
}

}  // namespace direct
