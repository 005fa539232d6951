/*
 * Checks how memmod::Relocate patches a mapped image after a base change, and which malformed
 * relocation data it refuses. Each test encodes relocation blocks as bytes, places them in a
 * zeroed image through relocImage and runs Relocate, which changes that image in place. The
 * patched values or the error text are then compared with numbers worked out by hand.
 */
#include <gtest/gtest.h>

#include "image_builder.h"
#include "memmod/pe.h"

namespace {

constexpr std::uint32_t kRelocs = 0x2000;

// A mapped image of 0x3000 bytes whose relocation directory holds `blocks`.
struct relocImage {
  memmod::Headers h;
  std::vector<std::uint8_t> m = std::vector<std::uint8_t>(0x3000);

  explicit relocImage(const std::vector<std::uint8_t>& blocks) {
    h.SectionAlignment = 0x1000;
    h.SizeOfImage = 0x3000;
    std::copy(blocks.begin(), blocks.end(), m.begin() + kRelocs);
    h.Directories[memmod::kRelocationDirectory] = {kRelocs, std::uint32_t(blocks.size())};
  }
};

// Encodes a page address, the block size and 16-bit entries. An entry's top four bits are the kind
// and its low twelve the offset in the page: 0xA010 on page 0x1000 patches eight bytes at 0x1010.
// A nonzero `size` replaces the computed one, so a header can lie about its length.
std::vector<std::uint8_t> block(std::uint32_t page, std::vector<std::uint16_t> entries,
                                std::uint32_t size = 0) {
  std::vector<std::uint8_t> b;
  testpe::put(b, 0, page, 4);
  testpe::put(b, 4, size != 0 ? size : 8 + 2 * entries.size(), 4);
  for (std::size_t i = 0; i < entries.size(); i++) testpe::put(b, 8 + 2 * i, entries[i], 2);
  return b;
}

// Reads little-endian by starting at the highest byte: bytes 34 12 give 0x1234.
std::uint64_t get(const std::vector<std::uint8_t>& m, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | m[at + std::size_t(i)];
  return v;
}

TEST(Relocate, AppliesEachKindWithTheDifference) {
  auto blocks = block(0x1000, {0xA010, 0x3020, 0x1030, 0x2040, 0x0000});
  auto more = block(0x1000, {0xA0F8});
  blocks.insert(blocks.end(), more.begin(), more.end());
  auto end = block(0, {});  // a block at address 0 ends the pass
  blocks.insert(blocks.end(), end.begin(), end.end());
  auto ignored = block(0x1000, {0xA100});
  blocks.insert(blocks.end(), ignored.begin(), ignored.end());
  relocImage img(blocks);
  testpe::put(img.m, 0x1010, 0x180001000, 8);
  testpe::put(img.m, 0x1020, 0x80002000, 4);
  testpe::put(img.m, 0x1030, 0x1234, 2);
  testpe::put(img.m, 0x1040, 0xfff0, 2);
  testpe::put(img.m, 0x10f8, 0x180000000, 8);
  testpe::put(img.m, 0x1100, 0x5, 8);

  // The difference is 0x7ff180020020. Both halves of its low 32 bits are nonzero, so each 16-bit
  // kind changes its target: 0x1234 gains 0x8002 and becomes 0x9236, while 0xfff0 gains 0x0020 and
  // wraps to 0x0010.
  const std::uint64_t delta = 0x7ff3'0002'0020 - 0x1'8000'0000;
  ASSERT_TRUE(memmod::Relocate(img.h, img.m, delta).has_value());
  EXPECT_EQ(get(img.m, 0x1010, 8), 0x7ff300021020u);
  EXPECT_EQ(get(img.m, 0x1020, 4), std::uint32_t(0x80002000 + delta));
  EXPECT_EQ(get(img.m, 0x1030, 2), (0x1234 + (delta >> 16)) & 0xffff);
  EXPECT_EQ(get(img.m, 0x1040, 2), (0xfff0 + delta) & 0xffff);
  EXPECT_EQ(get(img.m, 0x10f8, 8), 0x7ff300020020u);
  EXPECT_EQ(get(img.m, 0x1100, 8), 0x5u);
}

TEST(Relocate, RefusesBadBlocks) {
  struct testCase {
    const char* name;
    std::vector<std::uint8_t> blocks;
    const char* want;
  };
  // The 64-byte claim exceeds the 10 bytes present. Target 0x2ffc starts inside the image, but its
  // eight bytes would end at 0x3004, past 0x3000.
  const testCase cases[] = {
      {"block smaller than its header", block(0x1000, {}, 4),
       "Error relocating module: Invalid relocation block size"},
      {"block past the directory", block(0x1000, {0xA000}, 64),
       "Error relocating module: Relocation block exceeds directory bounds"},
      {"ARM move pair", block(0x1000, {0x7000}),
       "Error relocating module: Unsupported relocation: 7"},
      {"target past the image", block(0x2ff0, {0xA00c}),
       "Error relocating module: Relocation outside the image (0x2ffc)"},
      {"page far past the image", block(0xfffff000, {0xAfff}),
       "Error relocating module: Relocation outside the image (0xffffffff)"},
  };
  for (const auto& c : cases) {
    relocImage img(c.blocks);
    auto r = memmod::Relocate(img.h, img.m, 0x10000);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }

  // With no relocation data a nonzero difference cannot be applied, so this is an error and not a
  // silent success.
  relocImage none({});
  auto r = memmod::Relocate(none.h, none.m, 0x10000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Module could not be relocated");

  relocImage outside(block(0x1000, {0xA000}));
  // Starts inside the image but ends at 0x300c.
  outside.h.Directories[memmod::kRelocationDirectory] = {0x2ffc, 16};
  r = memmod::Relocate(outside.h, outside.m, 0x10000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Error relocating module: Relocation directory outside the image");
}

}  // namespace
