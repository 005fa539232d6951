// A user's SID text in its canonical form ("S-1-5-21-...").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace winsvc {

// Parses "S-1-AUTHORITY-SUB..." (1 to 15 sub-authorities) and prints it back
// canonically; anything else fails with "invalid SID %q".
base::Result<std::string> canonicalSID(std::string_view text);

}  // namespace winsvc
