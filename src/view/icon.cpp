/*
 * Paints the icon in memory as filled circles laid over each other. discs lists the circles for a
 * kind as fractions of the size; Badge scales them to pixels and averages 16 samples for each
 * pixel.
 */
#include "view/icon.h"

#include <algorithm>
#include <array>

namespace view {

namespace {

struct Colour {
  std::uint8_t R, G, B, A;
};

constexpr Colour kBlue{31, 111, 209, 255};
constexpr Colour kGrey{138, 143, 152, 255};
constexpr Colour kWhite{255, 255, 255, 255};
constexpr Colour kAmber{240, 160, 32, 255};
constexpr Colour kGreen{46, 160, 67, 255};
constexpr Colour kRed{208, 48, 48, 255};

struct Disc {
  double X, Y, R;  // centre and radius, as fractions of the size
  Colour C;
};

// The discs of an icon in painting order; later ones cover earlier ones.
std::vector<Disc> discs(Icon kind) {
  const Colour main = kind == Icon::kOffline ? kGrey : kBlue;
  // The white disc leaves a ring between radius 0.3 and 0.47, and the last disc is the dot.
  std::vector<Disc> out = {{0.5, 0.5, 0.47, main}, {0.5, 0.5, 0.3, kWhite}, {0.5, 0.5, 0.19, main}};
  const Colour* badge = nullptr;
  if (kind == Icon::kConnecting) badge = &kAmber;
  if (kind == Icon::kConnected) badge = &kGreen;
  if (kind == Icon::kError) badge = &kRed;
  if (badge) {
    // The wider white disc sets the badge off from the ring. It just reaches the image's edge, as
    // 0.75 + 0.25 = 1.
    out.push_back({0.75, 0.75, 0.25, kWhite});
    out.push_back({0.75, 0.75, 0.19, *badge});
  }
  return out;
}

}  // namespace

Image::Pixel Image::At(int x, int y) const {
  // A position outside the image gives an all-zero pixel.
  if (x < 0 || y < 0 || x >= Size || y >= Size) return {};
  const std::uint8_t* p = &RGBA[(static_cast<std::size_t>(y) * Size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Image Badge(Icon kind, int size) {
  Image img;
  if (size < 1) return img;
  size = std::min(size, kMaxBadgeSize);
  img.Size = size;
  img.RGBA.assign(static_cast<std::size_t>(size) * size * 4, 0);

  const double s = size;
  std::vector<Disc> ds = discs(kind);
  for (auto& d : ds) d = {d.X * s, d.Y * s, d.R * s, d.C};

  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double alpha = 0;                    // the samples' alpha over 255, summed
      std::array<double, 3> sum{0, 0, 0};  // each channel weighted by its alpha
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          // Samples lie 0.125, 0.375, 0.625 and 0.875 into the pixel on each axis.
          const double px = x + (i + 0.5) / 4, py = y + (j + 0.5) / 4;
          const Colour* c = nullptr;
          for (const auto& d : ds) {
            const double dx = px - d.X, dy = py - d.Y;
            // No break here: the last disc that holds the point is the one on top.
            if (dx * dx + dy * dy <= d.R * d.R) c = &d.C;
          }
          if (!c) continue;
          const double a = c->A / 255.0;
          alpha += a;
          sum[0] += c->R * a;
          sum[1] += c->G * a;
          sum[2] += c->B * a;
        }
      }
      // Leaves the pixel transparent, and keeps the division below from dividing by zero.
      if (alpha == 0) continue;
      std::uint8_t* p = &img.RGBA[(static_cast<std::size_t>(y) * size + x) * 4];
      // Dividing by the summed alpha, not by 16, keeps edge colours undimmed: a pixel with 4 of 16
      // samples in blue stays full blue with alpha 64.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(sum[k] / alpha + 0.5);
      p[3] = static_cast<std::uint8_t>(alpha / 16 * 255 + 0.5);
    }
  }
  return img;
}

}  // namespace view
