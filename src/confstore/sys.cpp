/*
 * Converts between UTF-8 strings and file-system paths by way of char8_t, so the bytes are taken
 * as UTF-8 whatever the platform's narrow encoding, and builds errors naming an operation and its
 * path.
 */
#include "confstore/sys.h"

#include "base/fmt.h"
#include "base/oserror.h"

namespace confstore::sys {

std::filesystem::path Path(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Text(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

base::Error FsError(std::string_view op, const std::string& path, std::error_code ec) {
  return base::SystemError(base::Sprintf("%s %s", op, path), ec);
}

}  // namespace confstore::sys
