// Variable-length integers in the QUIC form: the two top bits of the first
// byte give the length (1, 2, 4 or 8 bytes), the rest is the value in network
// byte order. Capsules and HTTP/3 frames both use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/bufreader.h"

namespace varint {

// The largest value a variable-length integer holds: 2^62 - 1.
inline constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

// Bytes of the shortest form of v (v must not exceed kMax).
constexpr std::size_t Len(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8;
}

// Appends the shortest form of v (v must not exceed kMax).
void Append(std::vector<std::uint8_t>& out, std::uint64_t v);

struct Decoded {
  std::uint64_t value;
  std::size_t length;  // bytes taken
};
// The integer at the front of b; nothing when b ends inside it.
std::optional<Decoded> Decode(std::span<const std::uint8_t> b);

// Reads one integer. An error before the first byte is returned as it is (so
// a clean end of stream stays kEOF); the stream ending after the first byte
// gives kUnexpectedEOF.
base::Result<std::uint64_t> Read(net::BufReader& r);

}  // namespace varint
