/*
 * Replaces a file in three steps: write a new temporary, rename it over the target, sync the
 * directory. The system calls for those steps differ by platform, while naming and cleanup are
 * shared here.
 */
#include "base/atomic_file.h"

#include <random>

#include "base/fmt.h"
#include "base/oserror.h"

namespace base {

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

std::string tempName() {
  // One generator per thread, so drawing a name needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::string(kTempPrefix) + std::to_string(rng());
}

}  // namespace

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string FsText(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

Error FsError(std::string_view op, const std::string& path, std::error_code ec) {
  return SystemError(Sprintf("%s %s", op, path), ec);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path dir = FsPath(path).parent_path();
  // A bare name such as "a.txt" has an empty parent, which means the current directory.
  if (dir.empty()) dir = ".";
  const std::string tmp = FsText(dir / tempName());
  // A failed write has already removed its own temporary.
  if (auto w = WriteNewFile(tmp, data); !w) return w;
  if (auto r = RenameReplacing(tmp, path); !r) {
    std::error_code ec;
    std::filesystem::remove(FsPath(tmp), ec);
    return r;
  }
  SyncDir(FsText(dir));
  return Ok();
}

bool IsAtomicTempName(std::string_view name) {
  // ".tmp-" alone is refused; ".tmp-42" passes and ".tmp-4x" fails in the loop.
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace base
