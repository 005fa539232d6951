// Pieces of address parsing shared by the parsers of Addr, Prefix and AddrPort.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace netip::parse_detail {

// What is wrong with a text, and the part of it where the fault was seen
// (empty when the whole text is at fault).
struct Problem {
  std::string_view message;
  std::string_view at;
};

// A dotted quad: four decimal fields, each 0..255 and without leading zeros.
std::optional<Problem> ParseIPv4(std::string_view s, std::uint8_t out[4]);
// IPv6 text with optional "::", embedded dotted quad and "%zone".
std::optional<Problem> ParseIPv6(std::string_view s, std::array<std::uint8_t, 16>& out,
                                 std::string_view& zone);

// `what(input): message` with the position of the fault when it helps.
base::Error ParseError(std::string_view what, std::string_view input, const Problem& p);

}  // namespace netip::parse_detail
