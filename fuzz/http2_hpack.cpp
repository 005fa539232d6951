// Decodes arbitrary header blocks, cut into fragments, with one decoder so
// that its dynamic table carries over from block to block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "http2/hpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input: a run of [length byte, flags byte, fragment]; flag bit 0 ends a block.
  http2::Decoder decoder;
  std::vector<http2::HeaderField> fields;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    std::size_t n = std::min<std::size_t>(in[0], in.size() - 2);
    bool last = in[1] & 1;
    auto r = decoder.Feed(in.subspan(2, n), last, fields);
    if (!r) break;
    in = in.subspan(2 + n);
    if (last) fields.clear();
  }
  return 0;
}
