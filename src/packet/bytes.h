// Big-endian field access on packet bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace packet::detail {

inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint16_t(b[at] << 8 | b[at + 1]);
}

inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

inline void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}

inline void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  put16(b, at, std::uint16_t(v >> 16));
  put16(b, at + 2, std::uint16_t(v));
}

// IPv4 flags and fragment offset without the "don't fragment" bit: zero
// only for a packet that is not a fragment.
inline bool isFragment4(std::span<const std::uint8_t> pkt) {
  return (get16(pkt, 6) & 0x3fff) != 0;
}

}  // namespace packet::detail
