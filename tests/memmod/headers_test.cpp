/*
 * Checks that the PE parser accepts a well-formed image and names the right error for each broken
 * one, and that copying into mapped memory places bytes at their virtual addresses. The tests
 * start from one small three-section image, built as file bytes, and damage it either before or
 * after building. Parsing yields a header description that CopyImage and SetImageBase then use
 * together with the buffers, so the mapped buffer must be sized from MappedSize first. No image is
 * executed; everything happens in byte vectors.
 */
#include <gtest/gtest.h>

#include <functional>

#include "image_builder.h"
#include "memmod/pe.h"

namespace {

// The sections sit one page apart, and the entry is the first byte of .text. The .bss section has
// no data but still takes a page, so the image ends at 0x4000.
testpe::Image sample() {
  testpe::Image img;
  img.Entry = 0x1000;
  img.Sections = {
      {".text", 0x1000, std::vector<std::uint8_t>(0x30, 0xcc),
       memmod::kSectionExecute | memmod::kSectionRead},
      {".data", 0x2000, {1, 2, 3, 4}, memmod::kSectionRead | memmod::kSectionWrite},
      {".bss", 0x3000, {}, memmod::kSectionRead | memmod::kSectionWrite},
  };
  return img;
}

TEST(Headers, ParsesAWellFormedImage) {
  auto file = sample().Build();
  auto h = memmod::ParseHeaders(file);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_TRUE(h->IsDLL());
  EXPECT_EQ(h->ImageBase, 0x180000000u);
  EXPECT_EQ(h->MappedSize(), 0x4000u);
  ASSERT_EQ(h->Sections.size(), 3u);
  EXPECT_EQ(h->Sections[1].Name, ".data");
  EXPECT_EQ(h->Sections[1].SizeOfRawData, 4u);

  // Zero-filled, so the checks below can tell copied bytes from untouched ones: 0x2003 is the
  // fourth byte of .data, and .bss stays zero.
  std::vector<std::uint8_t> mapped(h->MappedSize());
  ASSERT_TRUE(memmod::CopyImage(*h, file, mapped).has_value());
  EXPECT_EQ(mapped[0], 'M');
  EXPECT_EQ(mapped[0x1000], 0xcc);
  EXPECT_EQ(mapped[0x2003], 4);
  EXPECT_EQ(mapped[0x3000], 0);
  // The new base is written into the mapped headers, so it takes a second parse of the mapped copy
  // to see it.
  memmod::SetImageBase(*h, mapped, 0x7ff000000000);
  auto again = memmod::ParseHeaders(mapped);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ImageBase, 0x7ff000000000u);
}

// Each case has two hooks: image changes fields before Build, and bytes patches the finished file,
// for damage that the builder cannot produce itself.
TEST(Headers, RejectsBadImagesWithTheirError) {
  using bytes = std::vector<std::uint8_t>;
  const std::size_t nt = testpe::Image::kNT, opt = testpe::Image::kOptional;
  struct testCase {
    const char* name;
    std::function<void(testpe::Image&)> image;
    std::function<void(bytes&)> bytes;
    const char* want;
  };
  // A generic lambda, so the same one fits both hook types.
  auto none = [](auto&) {};
  const testCase cases[] = {
      {"short DOS header", none, [](bytes& b) { b.resize(63); }, "Incomplete IMAGE_DOS_HEADER"},
      {"no MZ", none, [](bytes& b) { b[1] = 'Y'; },
       "Not an MS-DOS binary (provided: 594d, expected: 5a4d)"},
      {"negative NT offset", none, [](bytes& b) { testpe::put(b, 0x3c, 0x80000000, 4); },
       "Incomplete IMAGE_NT_HEADERS"},
      {"NT headers past the end", none, [](bytes& b) { b.resize(nt + 263); },
       "Incomplete IMAGE_NT_HEADERS"},
      {"no PE", none, [&](bytes& b) { b[nt + 1] = 'F'; },
       "Not an NT binary (provided: 4650, expected: 4550)"},
      {"32-bit machine", [](testpe::Image& i) { i.Machine = 0x14c; }, none,
       "Foreign platform (provided: 14c, expected: 8664)"},
      {"alignment not a power of two", [](testpe::Image& i) { i.Alignment = 0x1800; }, none,
       "Unaligned section"},
      {"alignment zero", none, [&](bytes& b) { testpe::put(b, opt + 32, 0, 4); },
       "Unaligned section"},
      {"no sections", [](testpe::Image& i) { i.Sections.clear(); }, none, "No sections"},
      {"short optional header", none, [&](bytes& b) { testpe::put(b, nt + 20, 224, 2); },
       "Incomplete optional header"},
      {"ten directories", none, [&](bytes& b) { testpe::put(b, opt + 108, 10, 4); },
       "Incomplete data directory"},
      {"cut in the section table", none,
       [](bytes& b) { b.resize(testpe::Image::kSectionTable + 40 * 2 + 10); },
       "Incomplete section headers"},
      {"section count beyond the file", none, [&](bytes& b) { testpe::put(b, nt + 6, 0xffff, 2); },
       "Incomplete section headers"},
      {"image larger than its sections", none,
       [&](bytes& b) { testpe::put(b, opt + 56, 0x9000, 4); }, "Section is not page-aligned"},
      {"section beyond the image",
       [](testpe::Image& i) { i.Sections[2].VirtualAddress = 0xfffff000; }, none,
       "Section is not page-aligned"},
      {"huge image", none,
       [&](bytes& b) {
         // The last section moves along with the image size: 0x3ffff000 plus its one page is
         // 0x40000000. The two still agree, so the alignment check passes and the size limit is
         // what refuses the image.
         testpe::put(b, opt + 56, 0x40000000, 4);
         testpe::put(b, testpe::Image::kSectionTable + 80 + 12, 0x40000000 - 0x1000, 4);
       },
       "Image too large (1073741824 bytes)"},
      {"entry outside", [](testpe::Image& i) { i.Entry = 0x4000; }, none,
       "Entry point outside the image"},
  };
  // Several cases sit right at an edge. A file of nt + 263 bytes is one short of the 4 + 20 + 240
  // bytes of NT headers, and entry 0x4000 is the first offset outside the image. For the section
  // at 0xfffff000 the end is 0x100000000, which SizeOfImage cuts to 32 bits, so the header claims
  // size 0.
  for (const auto& c : cases) {
    testpe::Image img = sample();
    c.image(img);
    auto b = img.Build();
    c.bytes(b);
    auto h = memmod::ParseHeaders(b);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
}

TEST(Headers, CopyRefusesRawDataPastTheFile) {
  auto file = sample().Build();
  auto h = memmod::ParseHeaders(file);
  ASSERT_TRUE(h.has_value());
  std::vector<std::uint8_t> mapped(h->MappedSize());
  // The headers were parsed from the whole file, so only the copy can notice the cut. The raw data
  // of .text starts at 0x200 and needs 0x30 bytes; 0x10 remain.
  file.resize(0x200 + 0x10);  // inside .text's raw data
  auto r = memmod::CopyImage(*h, file, mapped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Error copying sections: Incomplete section");

  // Now shorter than the 0x200 bytes of headers, which are checked before any section.
  file.resize(0x100);
  r = memmod::CopyImage(*h, file, mapped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Incomplete headers");
}

}  // namespace
