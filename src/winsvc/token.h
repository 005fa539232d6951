// What the process entry asks of its own token before a service command.
#pragma once

#include <string>

#include "base/error.h"

namespace winsvc {

// Whether this process runs elevated (a failed question is a no).
bool Elevated();

// The SID (S-1-...) of the user that owns this process's token.
base::Result<std::string> CurrentUserSID();

}  // namespace winsvc
