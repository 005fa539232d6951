#include "confstore/sys.h"

#include <cctype>

#include "base/fmt.h"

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
  std::string reason = ec.message();
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return base::Errorf("%s %s: %s", op, path, reason);
}

}  // namespace confstore::sys
