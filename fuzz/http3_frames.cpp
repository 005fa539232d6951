// HTTP/3 frames of one stream: any bytes give the same frames (or the same
// error) whether they arrive at once or in small pieces, and whatever frame
// comes out is handed to the parser of its type without harm.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "http3/frame.h"
#include "http3/qpack.h"

namespace {

using Frames = std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>;

// The frames in `in` fed in pieces of `step` bytes, DATA pieces joined; the
// error's code when reading fails.
std::pair<Frames, std::optional<http3::ErrCode>> read(std::span<const std::uint8_t> in,
                                                      std::size_t step) {
  http3::FrameReader r(4096);
  http3::Decoder dec;
  Frames frames;
  bool open = false;
  while (!in.empty()) {
    std::span<const std::uint8_t> piece = in.first(std::min(step, in.size()));
    in = in.subspan(piece.size());
    for (;;) {
      auto item = r.Next(piece);
      if (!item) return {frames, http3::ConnectionErrorCode(item.error())};
      if (!*item) break;
      const auto& it = **item;
      if (!open) frames.emplace_back(it.type, std::vector<std::uint8_t>{});
      frames.back().second.insert(frames.back().second.end(), it.payload.begin(), it.payload.end());
      open = !it.end;
      if (it.type == http3::kFrameSettings) (void)http3::ParseSettings(it.payload);
      if (it.type == http3::kFrameGoAway) (void)http3::ParseGoAway(it.payload);
      if (it.type == http3::kFrameHeaders) (void)dec.Decode(0, it.payload);
    }
    if (!piece.empty()) std::abort();
  }
  return {frames, std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  auto whole = read(in, in.size() + 1);
  auto pieces = read(in, step);
  if (whole != pieces) std::abort();
  return 0;
}
