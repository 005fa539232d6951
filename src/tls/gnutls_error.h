// GnuTLS error codes as error values.
#pragma once

#include "base/error.h"

namespace tls {

// The library's description of code as a lower-case phrase.
base::Error GnuTLSError(int code);

}  // namespace tls
