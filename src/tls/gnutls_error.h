// GnuTLS error codes as error values.
#pragma once

#include <string>

#include "base/error.h"

namespace tls {

// The library's description of code as a lower-case phrase.
base::Error GnuTLSError(int code);
// A sentence of the library ("The certificate is NOT trusted.") as a phrase.
std::string Phrase(std::string sentence);

}  // namespace tls
