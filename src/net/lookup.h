// The system's name resolver, blocking.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace net {

// The addresses of both families the system resolver gives for `host`, in
// its order, without repeats. Errors read "lookup HOST: cause".
base::Result<std::vector<netip::Addr>> LookupHost(const std::string& host);

}  // namespace net
