#include "varint/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace varint {
namespace {

TEST(Varint, ShortestFormsRoundTrip) {
  struct Case {
    std::uint64_t v;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {1281, {0x45, 0x01}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {kMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b;
    Append(b, c.v);
    EXPECT_EQ(b, c.want) << c.v;
    EXPECT_EQ(Len(c.v), c.want.size()) << c.v;
    auto d = Decode(b);
    ASSERT_TRUE(d) << c.v;
    EXPECT_EQ(d->value, c.v);
    EXPECT_EQ(d->length, b.size());
    EXPECT_FALSE(Decode(std::span(b).first(b.size() - 1))) << c.v;
  }
  // A longer form than necessary still decodes.
  const std::uint8_t padded[] = {0x80, 0x00, 0x00, 0x05};
  EXPECT_EQ(Decode(padded)->value, 5u);
}

}  // namespace
}  // namespace varint
