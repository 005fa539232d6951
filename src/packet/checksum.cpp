#include "packet/bytes.h"
#include "packet/packet.h"

namespace packet {

namespace {

std::uint32_t fold32(std::uint64_t s) {
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return std::uint32_t(s);
}

}  // namespace

std::uint32_t Sum(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::uint64_t s = sum;
  std::size_t n = data.size() & ~std::size_t(1);
  for (std::size_t i = 0; i < n; i += 2) s += detail::get16(data, i);
  if (data.size() & 1) s += std::uint32_t(data.back()) << 8;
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
