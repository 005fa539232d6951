/*
 * Derives an adapter's GUID from its name by hashing, and writes GUIDs as text. No other input
 * enters the hash, so equal names give equal GUIDs.
 */
#include "wintun/guid.h"

#include "base/sha256.h"

namespace wintun {

std::string AdapterGUID::String() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s = "{";
  // Highest digit first, padded to two digits a byte: hex(0x1a, 2) adds 001a.
  auto hex = [&s](std::uint64_t v, int bytes) {
    for (int i = bytes * 2 - 1; i >= 0; i--) s += digits[(v >> (4 * i)) & 0xf];
  };
  hex(Data1, 4);
  s += '-';
  hex(Data2, 2);
  s += '-';
  hex(Data3, 2);
  s += '-';
  for (std::size_t i = 0; i < Data4.size(); i++) {
    // Splits Data4 into the last two groups, of 4 and 12 digits.
    if (i == 2) s += '-';
    hex(Data4[i], 1);
  }
  return s + "}";
}

AdapterGUID DeriveGUID(std::string_view name) {
  std::string text = "vesperlin wintun adapter ";
  text += name;
  base::Sha256Digest d = base::Sha256(text);
  AdapterGUID g;
  g.Data1 = std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
  g.Data2 = std::uint16_t(d[4] << 8 | d[5]);
  g.Data3 = std::uint16_t(d[6] << 8 | d[7]);
  for (std::size_t i = 0; i < 8; i++) g.Data4[i] = d[8 + i];
  return g;
}

}  // namespace wintun
