// Turning the interrupt and termination signals into the end of a context,
// for programs that run until they are told to stop.
#pragma once

#include <utility>

#include "base/context.h"

namespace base {

// A child of `parent` that also ends when the process receives SIGINT or
// SIGTERM. The signal handler only sets a flag (all it may safely do); a
// pooled task watches the flag until the context ends. Call the cancel
// function when done.
std::pair<Context, CancelFunc> WithStopSignals(const Context& parent);

}  // namespace base
