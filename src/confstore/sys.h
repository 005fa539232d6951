// The store's file-system operations that differ by platform.
#pragma once

#include <string>

#include "base/error.h"

namespace confstore::sys {

// Creates the directory and its parents and limits access to it to the
// service and administrators.
base::Result<void> PrepareDir(const std::string& dir);

std::string DefaultDir();

}  // namespace confstore::sys
