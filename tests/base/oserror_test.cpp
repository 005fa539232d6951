/*
 * Checks that operating system error codes become lower-case messages, with an optional operation
 * in front, while the number stays readable through As<OSError>.
 */
#include "base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(ErrnoError, LowerCaseTextWithTheNumber) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");

  Error bare = ErrnoError(ENOENT);
  EXPECT_EQ(bare.Message(), "no such file or directory");
  ASSERT_NE(bare.As<OSError>(), nullptr);
  EXPECT_EQ(bare.As<OSError>()->code, ENOENT);

  Error withOp = ErrnoError("open /x", EACCES);
  EXPECT_EQ(withOp.Message(), "open /x: permission denied");
  ASSERT_NE(withOp.As<OSError>(), nullptr);
  // The operation changes only the message; the code stays available to callers that branch on it.
  EXPECT_EQ(withOp.As<OSError>()->code, EACCES);

  // Codes of other categories (the file system's) read the same way.
  Error fs = SystemError("stat /x", std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(fs.Message(), "stat /x: not a directory");
  ASSERT_NE(fs.As<OSError>(), nullptr);
  EXPECT_EQ(fs.As<OSError>()->code, ENOTDIR);
}

}  // namespace
}  // namespace base
