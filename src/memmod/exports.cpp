/*
 * Reads a mapped image's export directory into tables and looks functions up by name in them.
 * ParseExports checks the table ranges against the image, then copies the function addresses and
 * maps each name to an index. Find follows name to index to address, and makes the checks on
 * single entries that parsing leaves to it.
 */
#include "base/fmt.h"
#include "memmod/pe.h"
#include "memmod/reader.h"

namespace memmod {

namespace {

// The 20 bytes skipped below plus five 32-bit fields.
constexpr std::uint64_t kExportDirectorySize = 40;
constexpr std::size_t kMaxNameLength = 4096;

}  // namespace

base::Result<Exports> ParseExports(const Headers& h, std::span<const std::uint8_t> mapped) {
  Exports e;
  e.Directory = h.Directories[kExportDirectory];
  if (e.Directory.Size == 0) return base::Fail(base::Error("No export table found"));
  reader r(mapped, e.Directory.VirtualAddress);
  r.skip(20);  // characteristics, time stamp, versions, name, ordinal base
  std::uint32_t functionCount = r.u32();
  std::uint32_t nameCount = r.u32();
  std::uint32_t functions = r.u32();
  std::uint32_t names = r.u32();
  std::uint32_t ordinals = r.u32();
  if (r.failed() || !within(e.Directory.VirtualAddress, kExportDirectorySize, mapped.size())) {
    return base::Fail(base::Error("Export directory outside the image"));
  }
  if (functionCount == 0) return base::Fail(base::Error("No functions exported"));
  if (nameCount == 0) return base::Fail(base::Error("No functions exported by name"));
  // The counts are bounded by the image before anything is allocated.
  if (!within(functions, std::uint64_t(functionCount) * 4, mapped.size()) ||
      !within(names, std::uint64_t(nameCount) * 4, mapped.size()) ||
      !within(ordinals, std::uint64_t(nameCount) * 2, mapped.size())) {
    return base::Fail(base::Error("Export tables outside the image"));
  }
  e.Functions.reserve(functionCount);
  r.seek(functions);
  for (std::uint32_t i = 0; i < functionCount; i++) e.Functions.push_back(r.u32());
  // The two tables run in parallel: entry i of one names the function whose index is entry i of
  // the other, so both readers must advance once per turn.
  reader nr(mapped, names), orr(mapped, ordinals);
  for (std::uint32_t i = 0; i < nameCount; i++) {
    auto name = cstring(mapped, nr.u32(), kMaxNameLength);
    std::uint16_t index = orr.u16();
    if (!name) return base::Fail(base::Error("Export name outside the image"));
    // The index is stored unchecked; Find compares it with the function count, so a bad entry
    // fails only its own lookup.
    e.NameIndex.emplace(std::move(*name), index);
  }
  return e;
}

base::Result<std::uint32_t> Exports::Find(std::string_view name) const {
  auto it = NameIndex.find(name);
  if (it == NameIndex.end()) return base::Fail(base::Error("Function not found by name"));
  // The index counts from 0 straight into Functions, without the ordinal base.
  if (it->second >= Functions.size()) return base::Fail(base::Error("Ordinal number too high"));
  std::uint32_t rva = Functions[it->second];
  // An address inside the export directory names a function of another DLL
  // ("dll.function"), which this loader does not resolve.
  if (rva >= Directory.VirtualAddress && rva - Directory.VirtualAddress < Directory.Size) {
    // For a directory at 0x2000 of size 0x100, 0x2050 counts as forwarded and 0x2100 does not.
    return base::Fail(base::Errorf("Function %s is forwarded to another module", name));
  }
  return rva;
}

}  // namespace memmod
