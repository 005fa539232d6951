/*
 * Builds the error from the calling thread's errno, with `op` in front.
 */
#include <cerrno>

#include "base/oserror.h"

namespace base {

Error LastError(std::string_view op) {
  return ErrnoError(op, errno);
}

}  // namespace base
