#include "confstore/files.h"

#include <random>

#include "base/file.h"
#include "base/fmt.h"
#include "confstore/confstore.h"
#include "confstore/sys.h"

namespace confstore {

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

// Looks at the entry without following a link: only a regular file is read.
base::Result<std::optional<std::string>> readLimited(const std::string& path, std::size_t limit) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(sys::Path(path), ec).type();
  if (type == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return base::Fail(sys::FsError("stat", path, ec));
  if (type != std::filesystem::file_type::regular) {
    return base::Fail(base::Errorf("%s: not a regular file", path));
  }
  auto text = base::ReadFile(path, limit);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::string tempName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(kTempPrefix) + std::to_string(rng());
}

}  // namespace

base::Result<std::optional<std::string>> readFile(const std::string& path) {
  auto text = readLimited(path, kMaxSmallFile);
  if (text && *text && (*text)->size() >= kMaxSmallFile) {
    return base::Fail(base::Errorf("%s: too large", path));
  }
  return text;
}

base::Result<std::optional<std::string>> readRules(const std::string& path) {
  auto text = readLimited(path, kMaxRules + 1);
  if (text && *text && (*text)->size() > kMaxRules) {
    return base::Fail(base::Errorf("%s: larger than %d bytes", path, kMaxRules));
  }
  return text;
}

base::Result<bool> entryExists(const std::string& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(sys::Path(path), ec).type();
  if (type == std::filesystem::file_type::not_found) return false;
  if (ec) return base::Fail(sys::FsError("stat", path, ec));
  return true;
}

base::Result<bool> removeFile(const std::string& path) {
  std::error_code ec;
  const bool removed = std::filesystem::remove(sys::Path(path), ec);
  if (ec) return base::Fail(sys::FsError("remove", path, ec));
  return removed;
}

base::Result<void> writeAtomic(const std::string& dir, const std::string& target,
                               std::string_view data) {
  const std::string tmp = sys::Text(sys::Path(dir) / tempName());
  if (auto w = sys::WriteNew(tmp, data); !w) return w;
  if (auto r = sys::Replace(tmp, target); !r) {
    std::error_code ec;
    std::filesystem::remove(sys::Path(tmp), ec);
    return r;
  }
  sys::SyncDir(dir);
  return base::Ok();
}

bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace confstore
