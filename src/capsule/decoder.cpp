/*
 * Each read checks the bytes left, takes them from the front of b_ and leaves the rest. Callers
 * can read a run of fields and test the error once at the end.
 */
#include "capsule/decoder.h"

#include <array>
#include <string>

#include "base/fmt.h"
#include "capsule/capsule.h"
#include "varint/varint.h"

namespace capsule {

void decoder::fail(std::string_view field) {
  if (!err_) err_ = base::Errorf("%w: %s", kMalformed, field);
  // Dropping the rest makes left() zero, so a loop that runs while bytes remain ends after a
  // failure.
  b_ = {};
}

std::span<const std::uint8_t> decoder::bytes(std::size_t n, std::string_view field) {
  if (err_) return {};
  if (n > b_.size()) {
    fail(field);
    return {};
  }
  auto out = b_.first(n);
  b_ = b_.subspan(n);
  return out;
}

std::uint8_t decoder::u8(std::string_view field) {
  auto b = bytes(1, field);
  // A successful one-byte read is never empty, so empty means failure.
  return b.empty() ? 0 : b[0];
}

std::uint16_t decoder::u16(std::string_view field) {
  auto b = bytes(2, field);
  // High byte first: 01 02 gives 258.
  return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint64_t decoder::varint(std::string_view field) {
  if (err_) return 0;
  auto v = varint::Decode(b_);
  if (!v) {
    fail(field);
    return 0;
  }
  b_ = b_.subspan(v->length);
  return v->value;
}

std::uint64_t decoder::count(std::string_view field) {
  std::uint64_t n = varint(field);
  // varint has already stepped past the count, so b_ holds only what follows. After a failed
  // varint both sides are zero and 0 is returned.
  if (n > b_.size()) {
    fail(field);
    return 0;
  }
  return n;
}

std::string decoder::text(std::string_view field) {
  std::uint64_t n = varint(field);
  // Compared at 64 bits, before n is passed on as a size_t that may be narrower.
  if (n > b_.size()) {
    fail(field);
    return {};
  }
  auto b = bytes(n, field);
  return std::string(b.begin(), b.end());
}

netip::Addr decoder::addr(std::uint8_t version, std::string_view field) {
  if (err_) return {};
  if (version != 4 && version != 6) {
    fail(std::string(field) + ": IP version");
    return {};
  }
  return netip::Addr::FromBytes(bytes(version == 4 ? 4 : 16, field));
}

}  // namespace capsule
