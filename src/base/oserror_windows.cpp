/*
 * Builds the error from GetLastError(), whose Win32 codes belong to the system category.
 */
#include <windows.h>

#include "base/oserror.h"

namespace base {

Error LastError(std::string_view op) {
  return SystemError(op,
                     std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

}  // namespace base
