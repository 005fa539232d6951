// The image reader on arbitrary bytes: headers, the copy into a mapping,
// relocation, imports, exports, TLS callbacks, the exception table and the
// protection plan never read or write outside the file or the mapping, and
// everything they return lies inside the mapping.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "memmod/pe.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Larger mappings are valid but make the fuzzer slow without reaching more code.
constexpr std::uint64_t kMaxFuzzMapping = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  auto h = memmod::ParseHeaders(file);
  if (!h || h->MappedSize() > kMaxFuzzMapping) return 0;
  std::vector<std::uint8_t> mapped(h->MappedSize());
  if (!memmod::CopyImage(*h, file, mapped)) return 0;
  const std::uint64_t base = 0x7ff612340000;
  (void)memmod::Relocate(*h, mapped, base - h->ImageBase);
  memmod::SetImageBase(*h, mapped, base);

  if (auto imports = memmod::ParseImports(*h, mapped)) {
    for (const auto& m : *imports) {
      for (const auto& t : m.Thunks) check(t.Slot + 8ull <= mapped.size());
    }
  }
  if (auto e = memmod::ParseExports(*h, mapped)) {
    for (const auto& [name, index] : e->NameIndex) {
      if (auto rva = e->Find(name)) check(*rva == e->Functions[index]);
    }
  }
  if (auto cb = memmod::ParseTLSCallbacks(*h, mapped, base)) {
    for (std::uint32_t rva : *cb) check(rva < mapped.size());
  }
  if (auto t = memmod::ParseExceptionTable(*h, mapped)) {
    check(t->Count == 0 || t->VirtualAddress + t->Count * 12ull <= mapped.size());
  }
  for (const auto& p : memmod::PlanProtections(*h)) {
    check(p.VirtualAddress + p.Size <= mapped.size());
  }
  return 0;
}
