// Reading whole files with clear, path-naming errors.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"

namespace base {

// Reads at most `limit` bytes of a regular file. Errors name the operation
// and the path: "open PATH: no such file or directory", "PATH: not a regular
// file", "read PATH: ...".
Result<std::string> ReadFile(const std::string& path,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace base
