// Applying a tunnel's DNS to the system for one interface, and taking it
// back.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sysdns/sysdns.h"

namespace sysdns {

// What applying left out: the servers this system cannot use from here, and
// the failure if there was one (the skipped servers are known either way).
struct Applied {
  std::vector<Server> Skipped;
  std::optional<base::Error> Err;
};

// Gives the interface the configuration's servers, domains and search
// suffixes, as far as the system's resolver can take them. On a failure the
// interface is left without any of them.
Applied Apply(std::string_view iface, const Config& cfg);

// Undoes Apply on the interface. An interface that no longer exists is a
// success.
base::Result<void> Revert(std::string_view iface);

}  // namespace sysdns
