// The TLS callbacks, the exception table and the page protections of a
// mapped image.
#include "base/fmt.h"
#include "memmod/pe.h"
#include "memmod/reader.h"

namespace memmod {

namespace {

// The 64-bit layout: four 8-byte addresses followed by two 4-byte fields, 40 bytes in all.
constexpr std::uint64_t kTLSDirectorySize = 40;
// Three 32-bit fields: begin, end and unwind data.
constexpr std::uint64_t kRuntimeFunctionSize = 12;

enum : std::uint32_t {
  kPageNoAccess = 0x01,
  kPageReadOnly = 0x02,
  kPageReadWrite = 0x04,
  kPageWriteCopy = 0x08,
  kPageExecute = 0x10,
  kPageExecuteRead = 0x20,
  kPageExecuteReadWrite = 0x40,
  kPageExecuteWriteCopy = 0x80,
  kPageNoCache = 0x200,
};

}  // namespace

// The directory holds absolute addresses, so base must be the address those values were computed
// for. The results are offsets from it: with base 0x180000000, a callback at 0x180001000 is
// returned as 0x1000. No directory, or a null callback list, gives an empty result.
base::Result<std::vector<std::uint32_t>> ParseTLSCallbacks(const Headers& h,
                                                           std::span<const std::uint8_t> mapped,
                                                           std::uint64_t base) {
  const DataDirectory dir = h.Directories[kTLSDirectory];
  std::vector<std::uint32_t> out;
  if (dir.VirtualAddress == 0) return out;
  if (!within(dir.VirtualAddress, kTLSDirectorySize, mapped.size())) {
    return base::Fail(base::Error("TLS directory outside the image"));
  }
  reader r(mapped, std::uint64_t(dir.VirtualAddress) + 24);  // start, end, index of the data
  std::uint64_t callbacks = r.u64();
  if (callbacks == 0) return out;
  if (callbacks < base) return base::Fail(base::Error("TLS callbacks outside the image"));
  r.seek(callbacks - base);
  // Every callback address takes 8 bytes of the image, so the loop ends within it.
  for (;;) {
    std::uint64_t fn = r.u64();
    // Tested before the zero check, so that running off the image is not taken for the end of the
    // list.
    if (r.failed()) return base::Fail(base::Error("TLS callbacks outside the image"));
    if (fn == 0) break;
    // The first test keeps the subtraction from wrapping around.
    if (fn < base || fn - base >= mapped.size()) {
      return base::Fail(base::Errorf("TLS callback outside the image (%#x)", fn));
    }
    out.push_back(std::uint32_t(fn - base));
  }
  return out;
}

base::Result<FunctionTable> ParseExceptionTable(const Headers& h,
                                                std::span<const std::uint8_t> mapped) {
  const DataDirectory dir = h.Directories[kExceptionDirectory];
  // The division rounds down: a Size of 30 gives 2 entries and the last 6 bytes are ignored. A
  // Size below 12 counts as no table.
  FunctionTable t{dir.VirtualAddress, std::uint32_t(dir.Size / kRuntimeFunctionSize)};
  if (t.Count == 0) return t;
  if (!within(dir.VirtualAddress, std::uint64_t(t.Count) * kRuntimeFunctionSize, mapped.size())) {
    return base::Fail(base::Error("Exception table outside the image"));
  }
  // The unwinder follows these addresses on every exception: each must stay
  // inside the image.
  reader r(mapped, dir.VirtualAddress);
  for (std::uint32_t i = 0; i < t.Count; i++) {
    // Each initializer completes before the next one starts, so the reads follow the field order.
    std::uint32_t begin = r.u32(), end = r.u32(), unwind = r.u32();
    // end is exclusive and may equal the image size, while unwind must point at a byte inside it.
    if (begin > end || end > mapped.size() || unwind >= mapped.size()) {
      return base::Fail(base::Errorf("Exception table entry %d outside the image", i));
    }
  }
  return t;
}

std::uint32_t PageProtection(std::uint32_t c) {
  static constexpr std::uint32_t table[2][2][2] = {
      // [execute][read][write]
      {{kPageNoAccess, kPageWriteCopy}, {kPageReadOnly, kPageReadWrite}},
      {{kPageExecute, kPageExecuteWriteCopy}, {kPageExecuteRead, kPageExecuteReadWrite}},
  };
  // Each flag becomes a 0 or 1 index: read and write without execute picks [0][1][1],
  // kPageReadWrite.
  std::uint32_t p =
      table[(c & kSectionExecute) != 0][(c & kSectionRead) != 0][(c & kSectionWrite) != 0];
  if (c & kSectionNotCached) p |= kPageNoCache;
  return p;
}

// Walks the sections in address order and merges those that share a page or overlap, since a page
// can have only one protection. Each finished group becomes at most one entry.
std::vector<Protection> PlanProtections(const Headers& h) {
  const std::uint64_t unit = h.SectionAlignment;
  // The mask works only for a power of two: with a unit of 0x1000, 0x1234 becomes 0x1000.
  auto alignDown = [unit](std::uint64_t v) { return v & ~(unit - 1); };
  // A section without raw data takes its size from the header's totals, according to its kind; if
  // it has neither flag, its size is 0 and finish drops it when it stands alone.
  auto sizeOf = [&h](const Section& s) -> std::uint64_t {
    if (s.SizeOfRawData != 0) return s.SizeOfRawData;
    if (s.Characteristics & kSectionInitializedData) return h.SizeOfInitializedData;
    if (s.Characteristics & kSectionUninitializedData) return h.SizeOfUninitializedData;
    return 0;
  };
  struct group {
    std::uint64_t address, aligned, size;
    std::uint32_t characteristics;
  };
  std::vector<Protection> out;
  auto finish = [&](const group& g, bool last) {
    if (g.size == 0) return;
    // Never past the mapping: a hostile size must not reach other memory.
    std::uint64_t size = std::min(g.size, h.MappedSize() - std::min(g.address, h.MappedSize()));
    // With a mapping of 0x6000, a group at 0x3000 of size 0x5000 is cut to 0x3000; one starting at
    // or past the end is left with 0.
    if (size == 0) return;
    if (g.characteristics & kSectionDiscardable) {
      // A discardable group is listed only if it owns its pages whole: it starts on a boundary and
      // either fills its last page or has no group after it. Otherwise it gets no entry.
      if (g.address == g.aligned && (last || g.size % unit == 0)) {
        out.push_back(Protection{std::uint32_t(g.address), size, true, 0});
      }
      return;
    }
    out.push_back(
        Protection{std::uint32_t(g.address), size, false, PageProtection(g.characteristics)});
  };
  if (h.Sections.empty()) return out;
  const Section& first = h.Sections.front();
  group g{first.VirtualAddress, alignDown(first.VirtualAddress), sizeOf(first),
          first.Characteristics};
  for (std::size_t i = 1; i < h.Sections.size(); i++) {
    const Section& s = h.Sections[i];
    const std::uint64_t aligned = alignDown(s.VirtualAddress);
    const std::uint64_t size = sizeOf(s);
    // With a unit of 0x1000, a group at 0x1000 of size 0x1800 ends at 0x2800. A section at 0x2800
    // aligns down to 0x2000 and joins it; one at 0x3000 starts a new group.
    if (g.aligned == aligned || g.address + g.size > aligned) {
      // The merged group stays discardable only if both sides are, or data still in use would go
      // with it. Access flags add up, so a read-only section merged with a writable one becomes
      // writable.
      if ((s.Characteristics & kSectionDiscardable) == 0 ||
          (g.characteristics & kSectionDiscardable) == 0) {
        g.characteristics = (g.characteristics | s.Characteristics) & ~kSectionDiscardable;
      } else {
        g.characteristics |= s.Characteristics;
      }
      // The maximum keeps a section lying wholly inside the group from shrinking it.
      g.size = std::max(g.address + g.size, std::uint64_t(s.VirtualAddress) + size) - g.address;
      continue;
    }
    finish(g, false);
    g = group{s.VirtualAddress, aligned, size, s.Characteristics};
  }
  finish(g, true);
  return out;
}

}  // namespace memmod
