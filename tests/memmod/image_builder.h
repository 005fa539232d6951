// Builds small 64-bit PE images for the parser's tests: a DOS header, the NT
// headers, a section table and each section's bytes, laid out as a linker
// would (headers in the first 0x200 bytes, raw data at 0x200 steps).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "memmod/pe.h"

namespace testpe {

// Stores the low width bytes of v in little-endian order and grows the buffer with zeros if
// needed: 0x5a4d with width 2 becomes 4d 5a.
inline void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  if (b.size() < at + std::size_t(width)) b.resize(at + std::size_t(width));
  for (int i = 0; i < width; i++) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

struct Section {
  std::string Name;
  std::uint32_t VirtualAddress = 0;
  // Empty means a section without raw data, which still takes one Alignment step in memory.
  std::vector<std::uint8_t> Data;
  std::uint32_t Characteristics = memmod::kSectionRead;
};

struct Image {
  std::uint64_t Base = 0x180000000;
  std::uint16_t Machine = memmod::kMachineAMD64;
  std::uint16_t Characteristics = 0x2022;  // DLL, executable, large addresses
  std::uint32_t Alignment = 0x1000;
  std::uint32_t Entry = 0;
  std::vector<Section> Sections;
  std::array<memmod::DataDirectory, 16> Directories{};

  // The optional header follows the 4-byte signature and the 20-byte file header, at 0x58. Its 240
  // bytes put the section table at 0x148.
  static constexpr std::size_t kNT = 0x40;
  static constexpr std::size_t kOptional = kNT + 24;
  static constexpr std::size_t kSectionTable = kOptional + 240;

  // The highest section end, each size rounded up to Alignment; the first step is kept for the
  // headers. Four bytes at 0x2000 end at 0x3000. Dividing instead of masking also works for
  // 0x1800, but with sections present Alignment must not be 0.
  std::uint32_t SizeOfImage() const {
    std::uint64_t end = Alignment;
    for (const Section& s : Sections) {
      std::uint64_t size = s.Data.empty() ? Alignment : s.Data.size();
      end = std::max<std::uint64_t>(
          end, s.VirtualAddress + (size + Alignment - 1) / Alignment * Alignment);
    }
    return std::uint32_t(end);
  }

  std::vector<std::uint8_t> Build() const {
    // From 0x148 to 0x200 there is room for four 40-byte section headers; a fifth would run into
    // the raw data.
    std::vector<std::uint8_t> b(0x200, 0);
    put(b, 0, memmod::kDOSSignature, 2);
    put(b, 0x3c, kNT, 4);
    put(b, kNT, memmod::kNTSignature, 4);
    put(b, kNT + 4, Machine, 2);
    put(b, kNT + 6, Sections.size(), 2);
    put(b, kNT + 20, 240, 2);
    put(b, kNT + 22, Characteristics, 2);
    put(b, kOptional, 0x20b, 2);
    put(b, kOptional + 16, Entry, 4);
    put(b, kOptional + 24, Base, 8);
    put(b, kOptional + 32, Alignment, 4);
    put(b, kOptional + 36, 0x200, 4);
    put(b, kOptional + 56, SizeOfImage(), 4);
    put(b, kOptional + 60, 0x200, 4);
    put(b, kOptional + 108, 16, 4);
    for (std::size_t i = 0; i < 16; i++) {
      put(b, kOptional + 112 + 8 * i, Directories[i].VirtualAddress, 4);
      put(b, kOptional + 116 + 8 * i, Directories[i].Size, 4);
    }
    for (std::size_t i = 0; i < Sections.size(); i++) {
      const Section& s = Sections[i];
      std::size_t h = kSectionTable + 40 * i;
      // Longer names are cut to 8 bytes, shorter ones keep the buffer's zeros as padding.
      std::memcpy(b.data() + h, s.Name.data(), std::min<std::size_t>(8, s.Name.size()));
      put(b, h + 8, s.Data.size(), 4);
      put(b, h + 12, s.VirtualAddress, 4);
      put(b, h + 16, s.Data.size(), 4);
      // The current end of the file is where this section's data goes next, so the offset must be
      // taken before the insert.
      put(b, h + 20, s.Data.empty() ? 0 : b.size(), 4);
      put(b, h + 36, s.Characteristics, 4);
      b.insert(b.end(), s.Data.begin(), s.Data.end());
      // Pads to the next 0x200 step, so the following section starts aligned: 0x230 becomes 0x400.
      b.resize((b.size() + 0x1ff) / 0x200 * 0x200);
    }
    return b;
  }
};

}  // namespace testpe
