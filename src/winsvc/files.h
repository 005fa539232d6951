// The program files of the installation: copying the running program into
// place while an old copy may still be running, setting aside and removing
// programs Windows holds open, and comparing two programs by content.
#pragma once

#include <string>

#include "base/error.h"
#include "winsvc/system.h"

namespace winsvc {

// Attempts and the wait between them.
inline constexpr int kRenameAttempts = 11;
inline constexpr int kRemoveAttempts = 10;
inline constexpr int kRetryMs = 200;
// The highest number tried for a set-aside name.
inline constexpr int kMaxAside = 1000;

// Copies `source` to `target` through TARGET.new, retrying the rename and at
// last setting the old target aside; the .new file never stays behind.
base::Result<void> copyFile(System& sys, const std::string& source, const std::string& target);
// Renames `path` to PATH.old-N for the first free N from 1; the new name.
base::Result<std::string> moveAside(System& sys, const std::string& path);
// Removes the file, or has Windows remove it at the next start.
base::Result<void> removeOrLater(System& sys, const std::string& path);
// Removes a program, retrying while it is in use, then sets it aside.
base::Result<void> removeFile(System& sys, const std::string& path);
// Removes the files set aside earlier (*.old-*) in `dir`; failures are ignored.
void removeOldFiles(System& sys, const std::string& dir);
// True when both files have the same content (SHA-256).
base::Result<bool> SameFile(System& sys, const std::string& a, const std::string& b);

}  // namespace winsvc
