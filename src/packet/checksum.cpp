#include <bit>
#include <cstring>

#include "packet/packet.h"

namespace packet {

namespace {

std::uint32_t fold32(std::uint64_t s) {
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return std::uint32_t(s);
}

}  // namespace

std::uint32_t Sum(std::span<const std::uint8_t> data, std::uint32_t sum) {
  // The data is added as 32-bit words in the machine's byte order, four
  // bytes per step: a ones' complement sum of byte-swapped words is the
  // byte-swapped sum, and 2^16 is 1 modulo 2^16-1, so folding the total to
  // 16 bits and swapping it gives the sum of big-endian 16-bit words.
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t acc = 0;  // carries cannot leave 64 bits below 2^32 words
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  std::uint64_t s = sum;
  if constexpr (std::endian::native == std::endian::little) {
    s += ((acc & 0xff) << 8) | (acc >> 8);
  } else {
    s += acc;
  }
  if (n == 1) s += std::uint32_t(*p) << 8;
  return fold32(s);
}

std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

std::uint32_t PseudoHeaderSum(const netip::Addr& src, const netip::Addr& dst, std::uint8_t protocol,
                              std::uint32_t length) {
  std::uint64_t s = std::uint64_t(Sum(src.Bytes())) + Sum(dst.Bytes());
  s += length;
  s += protocol;
  return fold32(s);
}

}  // namespace packet
