// A cursor over one capsule value with a sticky error: the first read that
// fails records "capsule: malformed: <field>", and every later read returns
// zero or nothing without changing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netip/netip.h"

namespace capsule {

class decoder {
 public:
  explicit decoder(std::span<const std::uint8_t> b) : b_(b) {}

  std::size_t left() const { return b_.size(); }
  bool failed() const { return err_.has_value(); }
  const std::optional<base::Error>& err() const { return err_; }

  // Records the malformed-capsule error for `field` unless one is recorded.
  void fail(std::string_view field);

  std::uint8_t u8(std::string_view field);
  std::uint16_t u16(std::string_view field);
  std::uint64_t varint(std::string_view field);
  // n bytes from the front; empty on failure.
  std::span<const std::uint8_t> bytes(std::size_t n, std::string_view field);
  // A count that cannot exceed the bytes left, since every element takes at
  // least one byte.
  std::uint64_t count(std::string_view field);
  // A length (variable-length integer) followed by that many bytes of text.
  std::string text(std::string_view field);
  // A 4- or 16-byte address as `version` (4 or 6) says; any other version
  // fails with "<field>: IP version".
  netip::Addr addr(std::uint8_t version, std::string_view field);

 private:
  std::span<const std::uint8_t> b_;
  std::optional<base::Error> err_;
};

}  // namespace capsule
