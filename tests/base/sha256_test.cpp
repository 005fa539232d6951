/*
 * Checks digests of bytes in memory and of files against fixed hex values. Each table input is
 * hashed directly, then written to a temporary file and hashed from there, and both results must
 * match the same string. A byte vector and a missing file come last.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "support/temp_dir.h"

namespace base {
namespace {

std::string Hex(const Sha256Digest& d) {
  return Sprintf("%x", std::vector(d.begin(), d.end()));
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  testsupport::TempDir dir("sha256");
  for (const auto& c : cases) {
    // Ten characters at most go into the failure text, since one input is a million bytes long.
    EXPECT_EQ(Hex(Sha256(c.in)), c.want) << c.in.substr(0, 10);
    // The same read from a file in pieces (the longest spans several).
    const std::string path = dir.Write("in", c.in);
    auto fromFile = Sha256File(path);
    ASSERT_TRUE(fromFile) << fromFile.error().Message();
    EXPECT_EQ(Hex(*fromFile), c.want);
  }
  std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_EQ(Sha256(bytes), Sha256("abc"));
  // Only the prefix with the path is compared, which leaves the system's own reason open.
  auto missing = Sha256File(dir.Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("sha256 " + dir.Path("missing") + ": "));
}

}  // namespace
}  // namespace base
