// Applying DNS to a Windows adapter is not built yet: every server is
// reported as skipped (the host logs each one), so the tunnel runs without
// its DNS instead of failing.
#include "sysdns/apply.h"

namespace sysdns {

Applied Apply(std::string_view, const Config& cfg) {
  return Applied{cfg.Servers, std::nullopt};
}

base::Result<void> Revert(std::string_view) {
  return base::Ok();
}

}  // namespace sysdns
