// The raw operating-system socket handle, as socket control functions see it.
#pragma once

#include <cstdint>

#include "base/oserror.h"

namespace net {

// A file descriptor on Linux, a SOCKET on Windows.
using RawSocket = std::intptr_t;
inline constexpr RawSocket kInvalidSocket = -1;

// The operating system's error number behind an error, found with As<OSError>().
using base::OSError;

}  // namespace net
