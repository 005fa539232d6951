// The notification-area icon: a ring with a dot, blue while the service can
// be used and grey when it cannot, with a small badge in the lower right
// corner for a tunnel that is connecting (amber), connected (green) or
// stopped on an error (red). Drawn at any size with 4×4 samples a pixel, so
// the edges are smooth without an image file.
#pragma once

#include <cstdint>
#include <vector>

#include "view/entry.h"

namespace view {

// A square image, row by row from the top, four bytes a pixel: red, green,
// blue and straight (not premultiplied) alpha.
struct Image {
  int Size = 0;
  std::vector<std::uint8_t> RGBA;

  struct Pixel {
    std::uint8_t R = 0, G = 0, B = 0, A = 0;
    bool operator==(const Pixel&) const = default;
  };
  Pixel At(int x, int y) const;
};

// The largest icon drawn; a larger size is drawn at this size.
inline constexpr int kMaxBadgeSize = 256;

// The icon of `kind` at size × size pixels (none for a size below 1).
Image Badge(Icon kind, int size);

}  // namespace view
