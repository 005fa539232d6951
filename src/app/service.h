// The service role of the process entry: runs the service in the foreground
// until SIGTERM or SIGINT, logging to the ring and to standard error.
#pragma once

#include "app/options.h"

namespace app {

// Returns the exit code: 0 after a clean stop, 1 when the service could not
// start or serving failed.
int runService(const options& o);

}  // namespace app
