/*
 * Writes integers in their shortest form and reads them back from a byte span or a buffered
 * reader. Both readers also accept a value written in more bytes than it needs.
 */
#include "varint/varint.h"

namespace varint {

void Append(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const std::size_t n = Len(v);
  // The prefix sits in the top two bits, which Len leaves free: 300 takes two bytes, 0x01 0x2c,
  // and goes out as 0x41 0x2c.
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    auto byte = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | prefix) : byte);
  }
}

std::optional<Decoded> Decode(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (b[0] >> 6);
  if (b.size() < n) return std::nullopt;
  std::uint64_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return Decoded{v, n};
}

base::Result<std::uint64_t> Read(net::BufReader& r) {
  auto first = r.ReadByte();
  if (!first) return base::Fail(first.error());
  const std::size_t n = std::size_t{1} << (*first >> 6);
  std::uint64_t v = *first & 0x3f;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = r.ReadByte();
    if (!b) return base::Fail(b.error().SameAs(net::kEOF) ? net::kUnexpectedEOF : b.error());
    v = (v << 8) | *b;
  }
  return v;
}

}  // namespace varint
