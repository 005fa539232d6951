/*
 * Linux system calls behind the atomic file replacement. A new file is created exclusively,
 * written in full, synced and closed, and a failure on the way removes it. Renaming and syncing
 * the directory are separate calls, made by the caller in that order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"

namespace base {

namespace {

std::error_code lastError() {
  return std::error_code(errno, std::generic_category());
}

}  // namespace

Result<void> WriteNewFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(FsError("create", path, lastError()));
  // The error is taken first, since close and unlink may overwrite errno.
  auto fail = [&](std::string_view op) {
    const std::error_code ec = lastError();
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(FsError(op, path, ec));
  };
  // The mode given to open is narrowed by the umask only, but set it exactly.
  if (::fchmod(fd, 0600) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) return fail("chmod");
  // A write may accept only part of the data, so the rest is offered again.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  // Not through fail: Linux releases the descriptor even when close reports an error, and closing
  // it twice could hit another thread's file.
  if (::close(fd) != 0) {
    const std::error_code ec = lastError();
    ::unlink(path.c_str());
    return Fail(FsError("close", path, ec));
  }
  return Ok();
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(FsError("rename", from, lastError()));
  }
  return Ok();
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace base
