// A little-endian cursor over image bytes with a sticky failure: the first
// read past the end marks it failed, and every later read returns zero
// without moving. Callers check failed() once after a group of reads and
// report their own error for that group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace memmod {

class reader {
 public:
  reader(std::span<const std::uint8_t> b, std::uint64_t offset) : b_(b) { seek(offset); }

  bool failed() const { return failed_; }
  std::uint64_t offset() const { return off_; }
  void seek(std::uint64_t offset);
  void skip(std::uint64_t n) { seek(failed_ ? 0 : off_ + n); }

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();

 private:
  std::uint64_t take(int n);

  std::span<const std::uint8_t> b_;
  std::uint64_t off_ = 0;
  bool failed_ = false;
};

// True when [offset, offset+size) lies within `limit` bytes, without overflow.
inline bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// The NUL-terminated text at `offset`, at most `max` bytes before the NUL;
// nothing when it runs past the end or past `max`.
std::optional<std::string> cstring(std::span<const std::uint8_t> b, std::uint64_t offset,
                                   std::size_t max);

}  // namespace memmod
