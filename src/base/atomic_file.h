// Writing files whole: a file is written under a temporary name beside its
// target and renamed over it, so a reader sees the old content or the new,
// never a part, and a link at the target is replaced, never followed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace base {

// A path from UTF-8 text, and back.
std::filesystem::path FsPath(const std::string& utf8);
std::string FsText(const std::filesystem::path& p);

// "OP PATH: reason" with the system's reason as a lower-case phrase.
Error FsError(std::string_view op, const std::string& path, std::error_code ec);

// Creates `path`, which must not exist yet (a link there is not followed),
// readable and writable by its owner only, writes `data`, flushes it to the
// disk and closes it. On a failure after the file was created the file is
// removed again.
Result<void> WriteNewFile(const std::string& path, std::string_view data);

// Renames `from` to `to`, replacing a file (or a link) by that name.
Result<void> RenameReplacing(const std::string& from, const std::string& to);

// Flushes the directory's entries (the names just renamed) to the disk where
// the platform needs that; failures are ignored, the rename has happened.
void SyncDir(const std::string& dir);

// Replaces `path` with a file holding `data` (owner read and write only):
// written whole under a temporary name (".tmp-" and random digits) in the
// same directory, then renamed over it. On failure the old file stays and the
// temporary is gone.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data);

// Whether a directory entry is one of WriteFileAtomic's temporary files.
bool IsAtomicTempName(std::string_view name);

}  // namespace base
