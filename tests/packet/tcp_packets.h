// Builders for test packets, with checksums computed independently of the
// package under test.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace packet_test {

using Bytes = std::vector<std::uint8_t>;

// RFC 1071 the plain way: 16-bit big-endian words, end-around carry.
inline std::uint16_t refChecksum(std::span<const std::uint8_t> b) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    s += std::uint32_t(b[i]) << 8;
    if (i + 1 < b.size()) s += b[i + 1];
  }
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(~s);
}

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}

// The pseudo-header followed by the upper-layer data, as the checksum sees it.
inline Bytes withPseudo(const Bytes& pkt, std::size_t off, std::uint8_t proto) {
  bool v6 = (pkt[0] >> 4) == 6;
  std::size_t addrAt = v6 ? 8 : 12, addrLen = v6 ? 32 : 8;
  std::size_t len = pkt.size() - off;
  Bytes b(pkt.begin() + addrAt, pkt.begin() + addrAt + addrLen);
  b.insert(b.end(), {0, 0, std::uint8_t(len >> 8), std::uint8_t(len), 0, 0, 0, proto});
  b.insert(b.end(), pkt.begin() + off, pkt.end());
  return b;
}

// Whether the upper-layer checksum of a packet without IPv6 extension headers
// verifies (the sum over pseudo-header and data is all ones).
inline bool upperChecksumOK(const Bytes& pkt, std::uint8_t proto) {
  std::size_t off = (pkt[0] >> 4) == 6 ? 40 : std::size_t(pkt[0] & 0x0f) * 4;
  return refChecksum(withPseudo(pkt, off, proto)) == 0;
}

inline bool ipv4HeaderOK(const Bytes& pkt) {
  return refChecksum(std::span(pkt).first(std::size_t(pkt[0] & 0x0f) * 4)) == 0;
}

// A TCP segment from 10.0.0.2:40000 to 192.0.2.1:443 (IPv4) or
// 2001:db8::2 to 2001:db8::1 (IPv6), with the given flags, raw option bytes
// (padded with zeros to a multiple of 4) and payload size, and a valid
// TCP checksum.
inline Bytes tcpPacket(bool v6, std::uint8_t flags, Bytes options, std::size_t payload = 0) {
  while (options.size() % 4) options.push_back(0);
  std::size_t ip = v6 ? 40 : 20, tcp = 20 + options.size();
  Bytes p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    put16(p, 4, tcp + payload);
    p[6] = 6;
    p[7] = 64;
    Bytes a = {0x20, 0x01, 0x0d, 0xb8};
    std::copy(a.begin(), a.end(), p.begin() + 8);
    std::copy(a.begin(), a.end(), p.begin() + 24);
    p[23] = 2;
    p[39] = 1;
  } else {
    p[0] = 0x45;
    put16(p, 2, p.size());
    put16(p, 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = 6;
    Bytes a = {10, 0, 0, 2, 192, 0, 2, 1};
    std::copy(a.begin(), a.end(), p.begin() + 12);
    put16(p, 10, refChecksum(std::span(p).first(20)));
  }
  put16(p, ip, 40000);
  put16(p, ip + 2, 443);
  put16(p, ip + 4, 0x1234);
  p[ip + 12] = std::uint8_t(tcp / 4 << 4);
  p[ip + 13] = flags;
  put16(p, ip + 14, 64240);
  std::copy(options.begin(), options.end(), p.begin() + std::ptrdiff_t(ip + 20));
  for (std::size_t i = 0; i < payload; i++) p[ip + tcp + i] = std::uint8_t(i * 7 + 3);
  put16(p, ip + 16, refChecksum(withPseudo(p, ip, 6)));
  return p;
}

inline Bytes mssOption(std::uint16_t mss) {
  return {2, 4, std::uint8_t(mss >> 8), std::uint8_t(mss)};
}

}  // namespace packet_test
