#include "memmod/reader.h"

#include <algorithm>

namespace memmod {

void reader::seek(std::uint64_t offset) {
  if (failed_) return;
  if (offset > b_.size()) {
    failed_ = true;
    off_ = 0;
    return;
  }
  off_ = offset;
}

std::uint64_t reader::take(int n) {
  if (failed_ || !within(off_, std::uint64_t(n), b_.size())) {
    failed_ = true;
    return 0;
  }
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b_[off_ + std::size_t(i)];
  off_ += std::uint64_t(n);
  return v;
}

std::uint8_t reader::u8() {
  return static_cast<std::uint8_t>(take(1));
}
std::uint16_t reader::u16() {
  return static_cast<std::uint16_t>(take(2));
}
std::uint32_t reader::u32() {
  return static_cast<std::uint32_t>(take(4));
}
std::uint64_t reader::u64() {
  return take(8);
}

std::optional<std::string> cstring(std::span<const std::uint8_t> b, std::uint64_t offset,
                                   std::size_t max) {
  if (offset >= b.size()) return std::nullopt;
  auto rest = b.subspan(std::size_t(offset));
  auto end = std::find(rest.begin(), rest.begin() + std::ptrdiff_t(std::min(rest.size(), max + 1)),
                       std::uint8_t(0));
  if (end == rest.end() || std::size_t(end - rest.begin()) > max) return std::nullopt;
  return std::string(rest.begin(), end);
}

}  // namespace memmod
