// SHA-256 digests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> data);
Sha256Digest Sha256(std::string_view text);

// The digest of a file's content, read in pieces; "sha256 PATH: REASON" when
// it cannot be opened or read.
Result<Sha256Digest> Sha256File(const std::string& path);

}  // namespace base
