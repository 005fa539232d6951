/*
 * Checks that DeriveGUID takes the first sixteen bytes of the SHA-256 digest of a fixed prefix
 * plus the adapter's name.
 */
#include "wintun/guid.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"

namespace {

TEST(GUID, IsTheDigestOfTheNameInOrder) {
  auto g = wintun::DeriveGUID("office");
  auto d = base::Sha256(std::string("vesperlin wintun adapter office"));
  std::string want = "{";
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) want += '-';
    want += digits[d[std::size_t(i)] >> 4];
    want += digits[d[std::size_t(i)] & 0xf];
  }
  want += '}';
  EXPECT_EQ(g.String(), want);
  // Digest byte 0 is the top byte of Data1, which keeps the printed digits in digest order.
  EXPECT_EQ(g.Data1 >> 24, d[0]);
  EXPECT_EQ(g.Data4[7], d[15]);

  EXPECT_EQ(wintun::DeriveGUID("office"), g);
  EXPECT_NE(wintun::DeriveGUID("officf"), g);
  EXPECT_NE(wintun::DeriveGUID(""), g);
}

}  // namespace
