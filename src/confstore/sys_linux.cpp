#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "confstore/sys.h"

namespace confstore::sys {

namespace {

std::error_code lastError() {
  return std::error_code(errno, std::generic_category());
}

}  // namespace

base::Result<void> PrepareDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::FsError("mkdir", dir, ec));
  // Reset on every open, as a directory made by hand may have other bits.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::FsError("chmod", dir, lastError()));
  return base::Ok();
}

std::string DefaultDir() {
  return "/var/lib/vesperlin/configurations";
}

}  // namespace confstore::sys
