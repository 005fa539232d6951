// The system's name resolver, blocking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace engine {

// The addresses of both families the system resolver gives for `host`, in
// its order, without repeats. Errors read "lookup HOST: cause".
base::Result<std::vector<netip::Addr>> systemLookup(const std::string& host);

// Appends the address of 4 or 16 bytes unless `out` holds it already.
void appendAddr(std::vector<netip::Addr>& out, std::span<const std::uint8_t> bytes);

}  // namespace engine
