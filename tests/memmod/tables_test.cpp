// The import, export, TLS and exception tables of a mapped image, and the
// page protections of its sections.
#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "image_builder.h"
#include "memmod/pe.h"

namespace {

using testpe::put;

// A zero-filled image of 0x4000 bytes in which an image-relative address is also the index into
// `m`. Fixtures rely on the zeros: a table entry that is not written acts as the terminator of its
// table.
struct mappedImage {
  memmod::Headers h;
  std::vector<std::uint8_t> m = std::vector<std::uint8_t>(0x4000);

  mappedImage() {
    h.SectionAlignment = 0x1000;
    h.SizeOfImage = 0x4000;
  }
  // Copies the terminating zero too. There is no bounds check, so the caller must keep the text
  // within `m`.
  void text(std::size_t at, const char* s) { std::memcpy(m.data() + at, s, std::strlen(s) + 1); }
};

// A change to a good fixture and the error it must cause.
struct changeCase {
  const char* name;
  // A plain function pointer, so the lambdas in the case tables cannot capture anything.
  void (*change)(mappedImage&);
  const char* want;
};

// Builds a fresh fixture for each case, so one change cannot leak into the next. The parser is a
// template parameter because the parsers return different result types. The ASSERT leaves only
// this helper, and the cases after a failed one are then skipped.
template <class Parse>
void expectErrors(mappedImage (*fixture)(), Parse parse, std::span<const changeCase> cases) {
  for (const auto& c : cases) {
    auto img = fixture();
    c.change(img);
    auto r = parse(img);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// Imports of two DLLs: one with a lookup table (by name and by ordinal), one
// whose slots are their own lookup table.
mappedImage withImports() {
  mappedImage img;
  // The 60 bytes hold three 20-byte descriptors. The third stays zero and ends the list, which is
  // why two modules are expected.
  img.h.Directories[memmod::kImportDirectory] = {0x1000, 60};
  put(img.m, 0x1000, 0x1100, 4);  // lookup table
  put(img.m, 0x1000 + 12, 0x1200, 4);
  put(img.m, 0x1000 + 16, 0x3000, 4);  // slots
  // The lookup field at 0x1014 stays zero, so the names of this module have to be read from its
  // slots at 0x3100.
  put(img.m, 0x1014 + 12, 0x1210, 4);
  put(img.m, 0x1014 + 16, 0x3100, 4);
  img.text(0x1200, "KERNEL32.dll");
  img.text(0x1210, "ws2_32.dll");
  // Points at a two-byte hint, so the name itself is written at 0x1302.
  put(img.m, 0x1100, 0x1300, 8);
  // The top bit marks an import by ordinal, and the low 16 bits hold the number, 0x73.
  put(img.m, 0x1108, 0x8000000000000073, 8);
  img.text(0x1302, "VirtualAlloc");
  put(img.m, 0x3100, 0x1320, 8);
  img.text(0x1322, "WSAStartup");
  return img;
}

TEST(Imports, ReadsModulesAndThunks) {
  auto img = withImports();
  auto imports = memmod::ParseImports(img.h, img.m);
  ASSERT_TRUE(imports.has_value()) << imports.error().Message();
  ASSERT_EQ(imports->size(), 2u);
  const auto& k = (*imports)[0];
  EXPECT_EQ(k.Name, "KERNEL32.dll");
  ASSERT_EQ(k.Thunks.size(), 2u);
  EXPECT_EQ(k.Thunks[0].Slot, 0x3000u);
  EXPECT_EQ(k.Thunks[0].Name, "VirtualAlloc");
  EXPECT_TRUE(k.Thunks[1].ByOrdinal);
  EXPECT_EQ(k.Thunks[1].Ordinal, 0x73);
  // Slots are counted from the slot table at 0x3000, eight bytes per thunk, and not from the
  // lookup table the thunk was read from.
  EXPECT_EQ(k.Thunks[1].Slot, 0x3008u);
  const auto& w = (*imports)[1];
  ASSERT_EQ(w.Thunks.size(), 1u);
  EXPECT_EQ(w.Thunks[0].Name, "WSAStartup");
  EXPECT_EQ(w.Thunks[0].Slot, 0x3100u);
}

TEST(Imports, RefusesWhatLeavesTheImage) {
  const changeCase cases[] = {
      {"directory at the end",
       [](mappedImage& i) {
         // 0x3ff0 plus 20 is 0x4004, four bytes past the image.
         i.h.Directories[memmod::kImportDirectory] = {0x3ff0, 20};
       },
       "Error building import table: Import directory outside the image"},
      {"module name without an end",
       [](mappedImage& i) {
         // Fills the image's last 16 bytes, so a search for the terminating zero reaches the end
         // without finding one.
         std::memset(&i.m[0x3ff0], 'a', 16);
         put(i.m, 0x100c, 0x3ff0, 4);
       },
       "Error building import table: Import module name outside the image"},
      {"module name that is a path", [](mappedImage& i) { i.text(0x1200, "C:\\evil\\x.dll"); },
       "Error building import table: Import module name is not a file name: "
       "\"C:\\\\evil\\\\x.dll\""},
      {"function name past the image", [](mappedImage& i) { put(i.m, 0x1100, 0x7fff0000, 8); },
       "Error building import table: Import name of KERNEL32.dll outside the image"},
      {"thunks running off the image",
       [](mappedImage& i) {
         // Overwrites everything from the slots to the image's end. Each 0xff thunk has the
         // ordinal bit set, so no name lookup fails first, and no zero thunk stops the walk.
         std::memset(&i.m[0x3100], 0xff, 0xf00);
         put(i.m, 0x1014 + 16, 0x3100, 4);
       },
       "Error building import table: Import thunks of ws2_32.dll outside the image"},
  };
  expectErrors(
      withImports, [](mappedImage& i) { return memmod::ParseImports(i.h, i.m); }, cases);
}

// Three functions, two exported by name, one of those forwarded.
mappedImage withExports() {
  mappedImage img;
  img.h.Directories[memmod::kExportDirectory] = {0x2000, 0x100};
  // Three functions and three names, followed by the addresses of the function, name and ordinal
  // tables. A lookup goes from name to ordinal to function: "WintunOpenAdapter" is name 0, its
  // ordinal entry is 0, and function 0 is 0x1010.
  put(img.m, 0x2000 + 20, 3, 4);
  put(img.m, 0x2000 + 24, 3, 4);
  put(img.m, 0x2000 + 28, 0x2040, 4);
  put(img.m, 0x2000 + 32, 0x2060, 4);
  put(img.m, 0x2000 + 36, 0x2080, 4);
  put(img.m, 0x2040, 0x1010, 4);
  put(img.m, 0x2044, 0x2090, 4);  // inside the directory: forwarded
  put(img.m, 0x2060, 0x20a0, 4);
  put(img.m, 0x2064, 0x20c0, 4);
  put(img.m, 0x2068, 0x20d0, 4);
  put(img.m, 0x2080, 0, 2);
  put(img.m, 0x2082, 1, 2);
  // Index 9 is beyond the three functions. Parsing still succeeds, and the error comes only when
  // "Beyond" is looked up.
  put(img.m, 0x2084, 9, 2);
  img.text(0x2090, "NTDLL.RtlFoo");
  img.text(0x20a0, "WintunOpenAdapter");
  img.text(0x20c0, "Forwarded");
  img.text(0x20d0, "Beyond");
  return img;
}

TEST(Exports, FindsByNameAndRefusesTheRest) {
  auto img = withExports();
  auto e = memmod::ParseExports(img.h, img.m);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  auto open = e->Find("WintunOpenAdapter");
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  EXPECT_EQ(*open, 0x1010u);
  const std::pair<const char*, const char*> failures[] = {
      {"WintunCloseAdapter", "Function not found by name"},
      {"Beyond", "Ordinal number too high"},
      {"Forwarded", "Function Forwarded is forwarded to another module"},
  };
  for (auto [name, want] : failures) {
    auto r = e->Find(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(Exports, RefusesBadDirectories) {
  // Unlike a bad ordinal, these make the whole parse fail, even when a single name is wrong. The
  // count 0xffffffff times four bytes does not fit in 32 bits, so the size check has to hold for
  // such a product as well.
  const changeCase cases[] = {
      {"no directory", [](mappedImage& i) { i.h.Directories[memmod::kExportDirectory] = {}; },
       "No export table found"},
      {"no functions", [](mappedImage& i) { put(i.m, 0x2000 + 20, 0, 4); },
       "No functions exported"},
      {"no names", [](mappedImage& i) { put(i.m, 0x2000 + 24, 0, 4); },
       "No functions exported by name"},
      {"directory at the end",
       [](mappedImage& i) {
         i.h.Directories[memmod::kExportDirectory] = {0x3fe0, 40};
       },
       "Export directory outside the image"},
      {"huge function count", [](mappedImage& i) { put(i.m, 0x2000 + 20, 0xffffffff, 4); },
       "Export tables outside the image"},
      {"name past the image", [](mappedImage& i) { put(i.m, 0x2064, 0x10000, 4); },
       "Export name outside the image"},
  };
  expectErrors(
      withExports, [](mappedImage& i) { return memmod::ParseExports(i.h, i.m); }, cases);
}

// The steps share one image and build on each other, so their order matters: a later check sees
// the changes made before it.
TEST(TLSAndExceptions, ReadInsideTheImageOnly) {
  const std::uint64_t base = 0x7ff000000000;
  mappedImage img;
  img.h.Directories[memmod::kTLSDirectory] = {0x2000, 40};
  // The TLS directory holds absolute addresses, not image-relative ones, so the parser has to
  // subtract `base`: base + 0x1010 comes back as 0x1010. The zero at 0x2110 ends the list.
  put(img.m, 0x2018, base + 0x2100, 8);
  put(img.m, 0x2100, base + 0x1010, 8);
  put(img.m, 0x2108, base + 0x1020, 8);
  auto cb = memmod::ParseTLSCallbacks(img.h, img.m, base);
  ASSERT_TRUE(cb.has_value()) << cb.error().Message();
  EXPECT_EQ(*cb, (std::vector<std::uint32_t>{0x1010, 0x1020}));

  // Exactly the image size, so the first address that is no longer inside.
  put(img.m, 0x2108, base + 0x4000, 8);
  cb = memmod::ParseTLSCallbacks(img.h, img.m, base);
  ASSERT_FALSE(cb.has_value());
  EXPECT_EQ(cb.error().Message(), "TLS callback outside the image (0x7ff000004000)");
  // Below the base, where an unsigned subtraction wraps to a huge offset that must still be
  // refused.
  put(img.m, 0x2018, base - 8, 8);
  cb = memmod::ParseTLSCallbacks(img.h, img.m, base);
  ASSERT_FALSE(cb.has_value());
  EXPECT_EQ(cb.error().Message(), "TLS callbacks outside the image");

  // Two 12-byte entries, each made of a begin, an end and an unwind data address.
  img.h.Directories[memmod::kExceptionDirectory] = {0x3000, 24};
  put(img.m, 0x3000, 0x1000, 4);
  put(img.m, 0x3004, 0x1040, 4);
  put(img.m, 0x3008, 0x2200, 4);
  put(img.m, 0x300c, 0x1040, 4);
  put(img.m, 0x3010, 0x1080, 4);
  put(img.m, 0x3014, 0x2210, 4);
  auto t = memmod::ParseExceptionTable(img.h, img.m);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Count, 2u);
  // Moves the end of the second entry past the image. The message counts entries from 0, hence
  // "entry 1".
  put(img.m, 0x3010, 0x5000, 4);
  t = memmod::ParseExceptionTable(img.h, img.m);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "Exception table entry 1 outside the image");
  img.h.Directories[memmod::kExceptionDirectory] = {0x3ff8, 24};
  t = memmod::ParseExceptionTable(img.h, img.m);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "Exception table outside the image");
}

TEST(Protections, MergesSharedPagesAndDiscardsTheLastDiscardable) {
  using namespace memmod;
  Headers h;
  h.SectionAlignment = 0x1000;
  h.SizeOfImage = 0x6000;
  h.SizeOfUninitializedData = 0x200;
  const std::uint32_t rx = kSectionExecute | kSectionRead, rw = kSectionRead | kSectionWrite;
  auto sec = [](std::uint32_t va, std::uint32_t raw, std::uint32_t c) {
    return Section{"", raw, va, raw, 0, c};
  };
  // Six sections give four plan entries. The first two merge, and the discardable one at 0x4000
  // gets no entry because it is not last, while the last one is decommitted.
  h.Sections = {
      sec(0x1000, 0x800, rx),
      sec(0x1800, 0x400, kSectionRead),  // shares .text's page: merged, read+execute
      sec(0x2000, 0x100, rw | kSectionNotCached),
      sec(0x3000, 0, rw | kSectionUninitializedData),
      sec(0x4000, 0x200, kSectionRead | kSectionDiscardable),  // discardable but not last
      sec(0x5000, 0x300, kSectionRead | kSectionDiscardable),
  };
  auto plan = PlanProtections(h);
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0].VirtualAddress, 0x1000u);
  // The merged range runs from 0x1000 to the second section's end: 0x1800 + 0x400 - 0x1000 =
  // 0xc00.
  EXPECT_EQ(plan[0].Size, 0xc00u);
  EXPECT_EQ(plan[0].Protect, 0x20u);
  // PAGE_READWRITE with PAGE_NOCACHE added for the not-cached flag.
  EXPECT_EQ(plan[1].Protect, 0x04u | 0x200u);
  EXPECT_EQ(plan[2].VirtualAddress, 0x3000u);
  // This section has no length of its own, so the size comes from the header's
  // SizeOfUninitializedData.
  EXPECT_EQ(plan[2].Size, 0x200u);
  EXPECT_TRUE(plan[3].Decommit);
  EXPECT_EQ(plan[3].VirtualAddress, 0x5000u);

  // Covers all eight combinations of execute, read and write. Write without read maps to the
  // copy-on-write protections, 0x08 and 0x80.
  const std::pair<std::uint32_t, std::uint32_t> table[] = {
      {0, 0x01},
      {kSectionExecute, 0x10},
      {kSectionRead, 0x02},
      {kSectionExecute | kSectionRead, 0x20},
      {kSectionWrite, 0x08},
      {kSectionExecute | kSectionWrite, 0x80},
      {kSectionRead | kSectionWrite, 0x04},
      {kSectionExecute | kSectionRead | kSectionWrite, 0x40},
  };
  for (auto [c, want] : table) EXPECT_EQ(PageProtection(c), want) << std::hex << c;
}

}  // namespace
