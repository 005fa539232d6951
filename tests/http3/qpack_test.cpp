#include "http3/qpack.h"

#include <gtest/gtest.h>

#include "http3/frame.h"

namespace http3 {
namespace {

TEST(QPACK, RoundTrip) {
  const std::vector<HeaderField> fields = {
      {":method", "CONNECT"},
      {":protocol", "connect-ip"},
      {":scheme", "https"},
      {":authority", "vpn.example:8443"},
      {":path", "/net/.well-known/masque/ip/*/*/"},
      {"capsule-protocol", "?1"},
      {"authorization", "Basic YWxpY2U6c2VjcmV0", true},
  };
  Encoder enc;
  Decoder dec;
  for (std::int64_t stream : {0, 4}) {
    std::vector<std::uint8_t> section;
    ASSERT_TRUE(enc.Encode(stream, fields, section));
    auto got = dec.Decode(stream, section);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ((*got)[i].name, fields[i].name);
      EXPECT_EQ((*got)[i].value, fields[i].value);
    }
    EXPECT_EQ(FieldValue(*got, "capsule-protocol"), "?1");
    EXPECT_EQ(FieldValue(*got, "connect-ip-moved"), std::nullopt);
  }
}

TEST(QPACK, BrokenSections) {
  const std::vector<std::vector<std::uint8_t>> sections = {
      {},                        // no prefix
      {0x00},                    // prefix cut short
      {0x05, 0x00},              // a required insert count without a dynamic table
      {0x00, 0x00, 0xff},        // a static index out of range
      {0x00, 0x00, 0x2f, 0x01},  // a literal name longer than the section
  };
  for (const auto& s : sections) {
    Decoder dec;
    auto got = dec.Decode(0, s);
    ASSERT_FALSE(got);
    EXPECT_EQ(ConnectionErrorCode(got.error()), kQPACKDecompressionFailed);
  }
}

TEST(QPACK, EncoderStreamMayNotGrowTheTable) {
  Decoder dec;
  // Set Dynamic Table Capacity 0 is allowed, 100 is beyond our table.
  EXPECT_TRUE(dec.ReadEncoderStream(std::vector<std::uint8_t>{0x20}));
  auto r = dec.ReadEncoderStream(std::vector<std::uint8_t>{0x3f, 0x45});
  ASSERT_FALSE(r);
  EXPECT_EQ(ConnectionErrorCode(r.error()), kQPACKEncoderStreamError);
}

}  // namespace
}  // namespace http3
