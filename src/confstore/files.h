// Reading the store's files: bounded readers that never follow links.
// Every write goes through base::WriteFileAtomic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace confstore {

// A sealed tunnel file or .autoconnect: below kMaxSmallFile bytes, else
// "PATH: too large". nullopt when the file does not exist.
base::Result<std::optional<std::string>> readFile(const std::string& path);
// A rule file or settings.json: at most kMaxRules bytes, else
// "PATH: larger than 4194304 bytes". nullopt when the file does not exist.
base::Result<std::optional<std::string>> readRules(const std::string& path);

// Whether a directory entry of that name exists (a link counts, whatever it
// points to).
base::Result<bool> entryExists(const std::string& path);
// Removes a file; false when there was none.
base::Result<bool> removeFile(const std::string& path);

}  // namespace confstore
