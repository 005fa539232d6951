#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"name:pa ss", "bmFtZTpwYSBzcw=="},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two non-alphanumeric letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto got = Base64Decode(c.encoded);
    ASSERT_TRUE(got) << c.encoded << ": " << got.error().Message();
    EXPECT_EQ(std::string(got->begin(), got->end()), c.plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> part(all.data(), n);
    std::string text = Base64Encode(part);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

TEST(Base64, RejectsMalformedInputAtTheFaultyByte) {
  struct Case {
    std::string in;
    int at;
  } cases[] = {
      {"Zg", 0},      // input ends inside a quantum
      {"Zm9vYg", 4},  // ... also after whole quanta
      {"Zg=", 3},     // one of two padding characters missing
      {"=", 0},       // padding where data must be
      {"Z===", 1},
      {"Zg=a", 2},      // "=" not followed by "="
      {"Zg==Zg==", 4},  // data after the padding
      {"Zm8=x", 4},
      {"Zm9v\nYg==", 4},  // line breaks are not skipped
      {"Zm9v\r\n", 4},
      {"Zm9 v", 3},  // nor blanks
      {" Zm9v", 0},
      {"Zm-v", 2},  // URL alphabet
      {"Zm_v", 2},
      {std::string("Zm\0v", 4), 2},
      {"Zm9v\xc3\xa9", 4},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.in;
  }
}

TEST(Base64, AcceptsNonZeroBitsAfterTheLastByte) {
  // "Zh==" carries the same byte as "Zg==" plus set filler bits; like the
  // common decoders this one takes the byte and ignores the filler.
  auto got = Base64Decode("Zh==");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::uint8_t>{'f'});
}

}  // namespace
}  // namespace base
