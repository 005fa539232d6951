// The store's file-system operations that differ by platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace confstore::sys {

// The configuration directory's access list on Windows: full access for
// LocalSystem and Administrators, inherited by everything inside, protected
// from entries inherited from the parent.
inline constexpr std::string_view kDirSDDL = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates the directory and its parents and limits access to it to the
// service and administrators (mode 0700 on Linux, kDirSDDL's access list set
// with SetNamedSecurityInfo on Windows).
base::Result<void> PrepareDir(const std::string& dir);

std::string DefaultDir();

}  // namespace confstore::sys
