// Whole-file replacement: the content arrives complete, a link at the target
// is replaced rather than written through, and a failed write leaves the old
// file and no temporary behind.
#include "base/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& leaf) const { return FsText(dir_ / leaf); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(FsText(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir_{"vl-atomic"};
};

TEST_F(AtomicFileTest, ReplacesWholeWithOwnerOnlyAccess) {
  const std::string target = path("out.conf");
  ASSERT_TRUE(WriteFileAtomic(target, std::string(100000, 'a')));
  ASSERT_TRUE(WriteFileAtomic(target, "short\r\n"));
  auto text = ReadFile(target);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "short\r\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.conf"});
#ifdef __linux__
  const auto perms = fs::status(target).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifdef __linux__
// A link planted at the chosen name is replaced by the file; what it pointed
// to is left alone.
TEST_F(AtomicFileTest, ReplacesALinkWithoutFollowingIt) {
  const std::string victim = path("victim");
  { std::ofstream(victim, std::ios::binary) << "precious"; }
  fs::create_symlink(victim, path("out.conf"));
  ASSERT_TRUE(WriteFileAtomic(path("out.conf"), "exported"));
  EXPECT_FALSE(fs::is_symlink(path("out.conf")));
  EXPECT_EQ(*ReadFile(path("out.conf")), "exported");
  EXPECT_EQ(*ReadFile(victim), "precious");
}
#endif

TEST_F(AtomicFileTest, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  // A directory at the target cannot be replaced by a file.
  fs::create_directories(dir_ / "taken" / "inside");
  auto w = WriteFileAtomic(path("taken"), "data");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("rename"), std::string::npos) << w.error().Message();
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

  auto missing = WriteFileAtomic(path("no-such-dir/out.conf"), "data");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("create"), std::string::npos);
}

TEST(AtomicTempNameTest, KnowsItsOwnTemporaries) {
  EXPECT_TRUE(IsAtomicTempName(".tmp-123"));
  EXPECT_FALSE(IsAtomicTempName(".tmp-"));
  EXPECT_FALSE(IsAtomicTempName(".tmp-12a"));
  EXPECT_FALSE(IsAtomicTempName("tunnel.conf"));
}

}  // namespace
}  // namespace base
