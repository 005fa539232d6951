#include "base/file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/fmt.h"
#include "base/oserror.h"

namespace base {
namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
  return ErrnoError(Sprintf("%s %s", op, path), err);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  const int openErr = errno;
  // Checked whether or not the open worked: Windows refuses to open a
  // directory at all, and the reason the caller needs is that it is no file.
  using std::filesystem::file_type;
  std::error_code ec;
  const file_type type = std::filesystem::status(path, ec).type();
  if (type != file_type::not_found && type != file_type::none && type != file_type::unknown &&
      type != file_type::regular) {
    return Fail(Errorf("%s: not a regular file", path));
  }
  if (!f) return Fail(systemError("open", path, openErr));
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    std::size_t n = std::fread(buf, 1, want, f.get());
    out.append(buf, n);
    if (n < want) {
      if (std::ferror(f.get())) return Fail(systemError("read", path, errno));
      break;
    }
  }
  return out;
}

}  // namespace base
