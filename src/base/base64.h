// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view text);

// Decodes strictly: the length must be a multiple of four, padding only at the
// end, no characters outside the alphabet (no white space or line breaks).
// Errors read "illegal base64 data at input byte N" (N counted from 0).
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace base
