// Packets for the direct stack's tests: TCP and UDP builders with any
// addresses (checksums computed independently of the code under test) and a
// parser for what the stack writes back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netip/netip.h"
#include "packet/tcp_packets.h"

namespace direct_test {

using packet_test::Bytes;

// Writes the high half first, over four bytes that `b` must already have.
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  packet_test::put16(b, at, v >> 16);
  packet_test::put16(b, at + 2, v & 0xffff);
}

// The first byte is the high one: 0x01 0xbb gives 443. There is no bounds check, so callers
// compare sizes first.
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint16_t(b[at] << 8 | b[at + 1]);
}

inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  // The high half is widened before the shift; as a promoted int, a value from 0x8000 up would not
  // fit.
  return std::uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

// An IP header for `from` to `to` carrying `upper` of protocol `proto`.
inline Bytes ipPacket(const netip::Addr& from, const netip::Addr& to, std::uint8_t proto,
                      const Bytes& upper) {
  // `from` alone picks the family, so `to` must match: 16 address bytes would run past the end of
  // a 20-byte IPv4 header.
  bool v6 = from.Is6();
  std::size_t ip = v6 ? 40 : 20;
  Bytes p(ip);
  if (v6) {
    p[0] = 0x60;
    // IPv6 counts only what follows the header, while IPv4 below counts the header too: for a
    // 20-byte segment, 20 against 40.
    packet_test::put16(p, 4, upper.size());
    p[6] = proto;
    p[7] = 64;
  } else {
    p[0] = 0x45;
    packet_test::put16(p, 2, ip + upper.size());
    p[8] = 64;
    p[9] = proto;
  }
  auto src = from.Bytes(), dst = to.Bytes();
  std::copy(src.begin(), src.end(), p.begin() + (v6 ? 8 : 12));
  std::copy(dst.begin(), dst.end(), p.begin() + (v6 ? 24 : 16));
  // Must come after the addresses are in and before `upper` is appended, because the sum covers
  // just the header, with its own field still zero.
  if (!v6) packet_test::put16(p, 10, packet_test::refChecksum(p));
  p.insert(p.end(), upper.begin(), upper.end());
  return p;
}

inline constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

inline Bytes tcp(const netip::AddrPort& from, const netip::AddrPort& to, std::uint8_t flags,
                 std::uint32_t seq, std::uint32_t ack, const Bytes& payload = {}) {
  Bytes t(20);
  packet_test::put16(t, 0, from.Port());
  packet_test::put16(t, 2, to.Port());
  put32(t, 4, seq);
  put32(t, 8, ack);
  // The header length in 32-bit words sits in the high four bits: 5 words are 20 bytes, so no
  // options.
  t[12] = 5 << 4;
  t[13] = flags;
  packet_test::put16(t, 14, 65535);
  t.insert(t.end(), payload.begin(), payload.end());
  Bytes p = ipPacket(from.Addr(), to.Addr(), 6, t);
  std::size_t ip = from.Addr().Is6() ? 40 : 20;
  // The checksum needs the IP addresses for its pseudo-header, so it is filled in once the whole
  // packet is built, while its field is still zero.
  packet_test::put16(p, ip + 16, packet_test::refChecksum(packet_test::withPseudo(p, ip, 6)));
  return p;
}

inline Bytes udp(const netip::AddrPort& from, const netip::AddrPort& to, const Bytes& payload) {
  Bytes u(8);
  packet_test::put16(u, 0, from.Port());
  packet_test::put16(u, 2, to.Port());
  // The UDP length includes its own 8-byte header: one byte of payload gives 9.
  packet_test::put16(u, 4, 8 + payload.size());
  u.insert(u.end(), payload.begin(), payload.end());
  Bytes p = ipPacket(from.Addr(), to.Addr(), 17, u);
  std::size_t ip = from.Addr().Is6() ? 40 : 20;
  packet_test::put16(p, ip + 6, packet_test::refChecksum(packet_test::withPseudo(p, ip, 17)));
  return p;
}

// What the stack wrote, read back.
struct seg {
  // The ports stay 0 for anything but TCP and UDP, so compare only the addresses for ICMP.
  netip::AddrPort src, dst;
  std::uint8_t proto = 0;
  // These and the flags are set for TCP only.
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  Bytes payload;  // TCP or UDP payload; the whole message for ICMP
  bool checksumOK = false;
};

inline std::optional<seg> parse(const Bytes& p) {
  if (p.empty()) return std::nullopt;
  bool v6 = (p[0] >> 4) == 6;
  // IPv4 options are skipped through the header length, but IPv6 is taken to have no extension
  // headers.
  std::size_t ip = v6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
  if (p.size() < ip) return std::nullopt;
  std::span<const std::uint8_t> b(p);
  seg s;
  s.proto = v6 ? p[6] : p[9];
  auto src =
      v6 ? netip::Addr::FromBytes(b.subspan(8, 16)) : netip::Addr::FromBytes(b.subspan(12, 4));
  auto dst =
      v6 ? netip::Addr::FromBytes(b.subspan(24, 16)) : netip::Addr::FromBytes(b.subspan(16, 4));
  std::uint16_t sport = 0, dport = 0;
  if (s.proto == 6 && p.size() >= ip + 20) {
    sport = get16(b, ip);
    dport = get16(b, ip + 2);
    s.seq = get32(b, ip + 4);
    s.ack = get32(b, ip + 8);
    s.flags = p[ip + 13];
    // Skips TCP options, such as those on a SYN-ACK: a header length of 6 words puts the payload
    // 24 bytes in.
    std::size_t off = ip + std::size_t(p[ip + 12] >> 4) * 4;
    s.payload.assign(p.begin() + std::ptrdiff_t(off), p.end());
    s.checksumOK = packet_test::upperChecksumOK(p, 6);
  } else if (s.proto == 17 && p.size() >= ip + 8) {
    sport = get16(b, ip);
    dport = get16(b, ip + 2);
    s.payload.assign(p.begin() + std::ptrdiff_t(ip + 8), p.end());
    s.checksumOK = packet_test::upperChecksumOK(p, 17);
  } else {
    // TCP or UDP too short for its header also lands here.
    s.payload.assign(p.begin() + std::ptrdiff_t(ip), p.end());
    // ICMPv6 sums a pseudo-header as well, ICMPv4 the message alone; summed with its checksum in
    // place, an intact message gives 0.
    s.checksumOK =
        v6 ? packet_test::upperChecksumOK(p, 58) : packet_test::refChecksum(s.payload) == 0;
  }
  s.src = netip::AddrPort(src, sport);
  s.dst = netip::AddrPort(dst, dport);
  return s;
}

}  // namespace direct_test
