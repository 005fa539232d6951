// The Windows sealer with a chosen entropy, so tests can show that another
// entropy does not open a sealed file. PlatformSealer uses kSealEntropy.
#pragma once

#include <memory>
#include <string_view>

#include "confstore/sealer.h"

namespace confstore {

std::shared_ptr<const Sealer> DataProtectionSealer(std::string_view entropy = kSealEntropy);

}  // namespace confstore
