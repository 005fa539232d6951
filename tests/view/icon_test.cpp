#include "view/icon.h"

#include <gtest/gtest.h>

namespace view {
namespace {

using P = Image::Pixel;

TEST(Badge, Pixels) {
  constexpr P blue{31, 111, 209, 255}, grey{138, 143, 152, 255}, none{0, 0, 0, 0};
  struct {
    Icon kind;
    P centre;    // the dot
    P corner;    // the badge's centre, or the main colour without a badge
    P half;      // on the top edge: half of the pixel inside the disc
    P ringEdge;  // three quarters white ring, one quarter main colour
  } cases[] = {
      {Icon::kOffline, grey, grey, {138, 143, 152, 128}, {226, 227, 229, 255}},
      {Icon::kIdle, blue, blue, {31, 111, 209, 128}, {199, 219, 244, 255}},
      {Icon::kConnecting, blue, {240, 160, 32, 255}, {31, 111, 209, 128}, {199, 219, 244, 255}},
      {Icon::kConnected, blue, {46, 160, 67, 255}, {31, 111, 209, 128}, {199, 219, 244, 255}},
      {Icon::kError, blue, {208, 48, 48, 255}, {31, 111, 209, 128}, {199, 219, 244, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Image img = Badge(c.kind, 16);
    ASSERT_EQ(img.Size, 16);
    ASSERT_EQ(img.RGBA.size(), 16u * 16 * 4);
    EXPECT_EQ(img.At(8, 8), c.centre);
    EXPECT_EQ(img.At(12, 12), c.corner);
    EXPECT_EQ(img.At(8, 0), c.half);
    EXPECT_EQ(img.At(8, 3), c.ringEdge);
    EXPECT_EQ(img.At(0, 0), none);
    EXPECT_EQ(img.At(15, 0), none);
  }
}

TEST(Badge, Sizes) {
  EXPECT_EQ(Badge(Icon::kIdle, 0).Size, 0);
  EXPECT_TRUE(Badge(Icon::kIdle, -3).RGBA.empty());
  Image big = Badge(Icon::kConnected, 64);
  // The badge scales with the icon: its centre at three quarters.
  EXPECT_EQ(big.At(48, 48), (P{46, 160, 67, 255}));
  EXPECT_EQ(big.At(32, 32), (P{31, 111, 209, 255}));
  EXPECT_EQ(Badge(Icon::kIdle, 1 << 20).Size, kMaxBadgeSize);
}

}  // namespace
}  // namespace view
