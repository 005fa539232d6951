/*
 * Replaces, removes and compares files that may be in use, through the System interface. Both
 * copyFile and removeFile retry the direct way first, then rename the old file to a free ".old-"
 * name, since Windows lets a running program be renamed but not deleted. What cannot be deleted
 * then is left to removeOrLater, which asks for removal at reboot, and removeOldFiles sweeps up
 * such names later.
 */
#include "winsvc/files.h"

#include "base/fmt.h"
#include "winsvc/paths.h"

namespace winsvc {

namespace {

bool notExist(const base::Error& e) {
  const int code = ErrorCode(e);
  return code == kErrFileNotFound || code == kErrPathNotFound;
}

}  // namespace

base::Result<void> copyFile(System& sys, const std::string& source, const std::string& target) {
  if (auto r = sys.MkdirAll(std::string(dirName(target))); !r) return r;
  const std::string fresh = target + ".new";
  auto fail = [&](base::Error e) -> base::Result<void> {
    (void)sys.Remove(fresh);
    return base::Fail(std::move(e));
  };
  // The content is completed under the ".new" name first, so a failed copy leaves the target as it
  // was.
  if (auto r = sys.CopyContent(source, fresh); !r) return fail(r.error());
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (attempt > 1) sys.Sleep(kRetryMs);
    if (sys.Rename(fresh, target)) return base::Ok();
  }
  auto aside = moveAside(sys, target);
  if (!aside) return fail(aside.error());
  // With the old file aside the name is free; if the rename still fails, the old file is put back.
  if (auto r = sys.Rename(fresh, target); !r) {
    (void)sys.Rename(*aside, target);
    return fail(r.error());
  }
  (void)removeOrLater(sys, *aside);
  return base::Ok();
}

base::Result<std::string> moveAside(System& sys, const std::string& path) {
  for (int n = 1; n <= kMaxAside; ++n) {
    std::string aside = base::Sprintf("%s.old-%d", path, n);
    // With .old-1 still present from an earlier round, the file becomes .old-2.
    if (sys.Exists(aside)) continue;
    if (auto r = sys.Rename(path, aside); !r) return base::Fail(r.error());
    return aside;
  }
  return base::Fail(
      base::Errorf("setting %s aside: every name up to .old-%d is taken", path, kMaxAside));
}

base::Result<void> removeOrLater(System& sys, const std::string& path) {
  auto r = sys.Remove(path);
  if (r || notExist(r.error())) return base::Ok();
  return sys.RemoveAtReboot(path);
}

base::Result<void> removeFile(System& sys, const std::string& path) {
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    if (attempt > 1) sys.Sleep(kRetryMs);
    auto r = sys.Remove(path);
    // A file that is already missing counts as removed.
    if (r || notExist(r.error())) return base::Ok();
  }
  auto aside = moveAside(sys, path);
  if (!aside) return base::Fail(aside.error());
  return removeOrLater(sys, *aside);
}

void removeOldFiles(System& sys, const std::string& dir) {
  auto names = sys.List(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    // A failed delete is ignored, and the file stays for a later call.
    if (name.find(".old-") != std::string::npos) (void)sys.Remove(joinPath(dir, name));
  }
}

base::Result<bool> SameFile(System& sys, const std::string& a, const std::string& b) {
  auto da = sys.Digest(a);
  // An unreadable file is an error, not a "different".
  if (!da) return base::Fail(da.error());
  auto db = sys.Digest(b);
  if (!db) return base::Fail(db.error());
  return *da == *db;
}

}  // namespace winsvc
