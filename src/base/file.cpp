#include "base/file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/fmt.h"

namespace base {
namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Errorf("%s %s: %s", op, path, text);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return Fail(systemError("open", path, errno));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Fail(Errorf("%s: not a regular file", path));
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
