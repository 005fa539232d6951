// The Linux service role of the process entry: runs the service in the
// foreground until SIGTERM or SIGINT, logging to the ring and to standard
// error (systemd's journal).
#pragma once

#include "app/options.h"
#include "base/error.h"

namespace app {

// Returns after a clean stop; fails when the service could not start or
// serving failed (the failure is also written to standard error).
base::Result<void> runService(const options& o);

}  // namespace app
