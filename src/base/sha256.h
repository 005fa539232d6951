// SHA-256 digests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> data);
Sha256Digest Sha256(std::string_view text);

}  // namespace base
