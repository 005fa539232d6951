// Stopping the service and waiting for it, shared by the installer and the
// user's restart; and the service's command line read back as words.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "winsvc/system.h"

namespace winsvc {

// Polling interval and limit while the service stops.
inline constexpr int kStopPollMs = 200;
inline constexpr int kStopLimitMs = 20000;

// Sends the stop control (a service that is not running counts as stopped)
// and polls until it is stopped, at most kStopLimitMs: then ErrDidNotStop.
base::Result<void> stopAndWait(System& sys, Service& s);

// The words of the registered command line; the first is the program.
// "the service's command line %q: %v" when it cannot be split or is empty.
base::Result<std::vector<std::string>> commandWords(const ServiceConfig& c);

}  // namespace winsvc
