/*
 * Patches the absolute addresses in a mapped PE image that lies `delta` bytes away from the base
 * it was linked for. Relocate walks the relocation directory block by block, decodes each 16-bit
 * entry and has add rewrite the target bytes in place. Bounds are tested before each write, but
 * fixes made before an error stay, so after a failure the image may be half patched.
 */
#include "base/fmt.h"
#include "memmod/pe.h"
#include "memmod/reader.h"

namespace memmod {

namespace {

enum : int {
  kRelAbsolute = 0,
  kRelHigh = 1,
  kRelLow = 2,
  kRelHighLow = 3,
  kRelDir64 = 10,
};

// Adds `delta` to the little-endian value of `width` bytes at `at`.
void add(std::span<std::uint8_t> m, std::size_t at, int width, std::uint64_t delta) {
  // The sum wraps modulo 2^64 and only the low `width` bytes are written back, so a move to a
  // lower base works too: 0x00401000 with a delta of -0x10000 becomes 0x003F1000.
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | m[at + std::size_t(i)];
  v += delta;
  for (int i = 0; i < width; i++) m[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

}  // namespace

base::Result<void> Relocate(const Headers& h, std::span<std::uint8_t> mapped, std::uint64_t delta) {
  const DataDirectory dir = h.Directories[kRelocationDirectory];
  if (dir.Size == 0) return base::Fail(base::Error("Module could not be relocated"));
  auto fail = [](base::Error e) {
    return base::Fail(base::Errorf("Error relocating module: %w", e));
  };
  if (!within(dir.VirtualAddress, dir.Size, mapped.size())) {
    return fail(base::Error("Relocation directory outside the image"));
  }
  const std::uint64_t end = std::uint64_t(dir.VirtualAddress) + dir.Size;
  reader r(mapped, dir.VirtualAddress);
  while (end - r.offset() >= 8) {
    std::uint32_t page = r.u32();
    std::uint32_t blockSize = r.u32();
    if (page == 0) break;
    if (blockSize < 8) return fail(base::Error("Invalid relocation block size"));
    // The size includes the 8-byte header just read: a block of 12 holds two entries and ends 4
    // bytes past the current offset.
    const std::uint64_t blockEnd = r.offset() - 8 + blockSize;
    if (blockEnd > end) return fail(base::Error("Relocation block exceeds directory bounds"));
    while (blockEnd - r.offset() >= 2) {
      std::uint16_t entry = r.u16();
      // The top 4 bits are the type, the low 12 the offset in the page: 0xA123 on page 0x2000 is
      // type 10 at 0x2123.
      int type = entry >> 12;
      std::uint64_t at = std::uint64_t(page) + (entry & 0x0fff);
      int width = 0;
      std::uint64_t add_by = delta;
      switch (type) {
        case kRelAbsolute:
          continue;
        case kRelHigh:
          width = 2;
          add_by = (delta >> 16) & 0xffff;
          break;
        case kRelLow:
          width = 2;
          add_by = delta & 0xffff;
          break;
        case kRelHighLow:
          width = 4;
          break;
        case kRelDir64:
          width = 8;
          break;
        default:
          return fail(base::Errorf("Unsupported relocation: %v", type));
      }
      if (!within(at, std::uint64_t(width), mapped.size())) {
        return fail(base::Errorf("Relocation outside the image (%#x)", at));
      }
      add(mapped, std::size_t(at), width, add_by);
    }
    // Steps over a last odd byte, which the entry loop leaves unread.
    r.seek(blockEnd);
  }
  return base::Ok();
}

}  // namespace memmod
