// The store's file-system operations that differ by platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace confstore::sys {

// A path from UTF-8 text, and back.
std::filesystem::path Path(const std::string& utf8);
std::string Text(const std::filesystem::path& p);

// "OP PATH: reason" with the system's reason as a lower-case phrase.
base::Error FsError(std::string_view op, const std::string& path, std::error_code ec);

// Creates `path`, which must not exist yet, readable and writable by its
// owner only, writes `data`, flushes it to the disk and closes it. On a
// failure after the file was created the file is removed again.
base::Result<void> WriteNew(const std::string& path, std::string_view data);

// Renames `from` to `to`, replacing a file by that name.
base::Result<void> Replace(const std::string& from, const std::string& to);

// Flushes the directory's entries (the names just renamed) to the disk where
// the platform needs that; failures are ignored, the rename has happened.
void SyncDir(const std::string& dir);

// Creates the directory and its parents and limits access to it to the
// service and administrators.
base::Result<void> PrepareDir(const std::string& dir);

std::string DefaultDir();

}  // namespace confstore::sys
