// Certificate checks the tunnel file needs, through GnuTLS.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace conf {

// Succeeds when der holds one parseable X.509 certificate.
base::Result<void> checkCertificateDER(std::span<const std::uint8_t> der);

}  // namespace conf
