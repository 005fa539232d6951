/*
 * Gives the store bounded reads, an existence test and removal. Both readers share readLimited,
 * which turns a missing file into nullopt instead of an error and refuses anything but a regular
 * file; each then applies its own size rule to the result.
 */
#include "confstore/files.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/fmt.h"
#include "confstore/confstore.h"
#include "confstore/sys.h"

namespace confstore {

namespace {

// Looks at the entry without following a link: only a regular file is read.
base::Result<std::optional<std::string>> readLimited(const std::string& path, std::size_t limit) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(base::FsPath(path), ec).type();
  // Tested before ec, because a missing entry may set ec as well and must not be reported as a
  // failure.
  if (type == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return base::Fail(base::FsError("stat", path, ec));
  if (type != std::filesystem::file_type::regular) {
    return base::Fail(base::Errorf("%s: not a regular file", path));
  }
  auto text = base::ReadFile(path, limit);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

base::Result<std::optional<std::string>> readFile(const std::string& path) {
  auto text = readLimited(path, kMaxSmallFile);
  // The limit itself is already too large: 132095 bytes pass, 132096 do not.
  if (text && *text && (*text)->size() >= kMaxSmallFile) {
    return base::Fail(base::Errorf("%s: too large", path));
  }
  return text;
}

base::Result<std::optional<std::string>> readRules(const std::string& path) {
  // The extra byte tells a file of exactly kMaxRules, which is accepted, from a longer one.
  auto text = readLimited(path, kMaxRules + 1);
  if (text && *text && (*text)->size() > kMaxRules) {
    return base::Fail(base::Errorf("%s: larger than %d bytes", path, kMaxRules));
  }
  return text;
}

base::Result<bool> entryExists(const std::string& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(base::FsPath(path), ec).type();
  if (type == std::filesystem::file_type::not_found) return false;
  if (ec) return base::Fail(base::FsError("stat", path, ec));
  return true;
}

base::Result<bool> removeFile(const std::string& path) {
  std::error_code ec;
  // A missing entry gives false without setting ec, so removing twice is no error.
  const bool removed = std::filesystem::remove(base::FsPath(path), ec);
  if (ec) return base::Fail(base::FsError("remove", path, ec));
  return removed;
}

}  // namespace confstore
