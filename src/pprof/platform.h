// What the endpoint asks of the platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pprof {

// "not available in this build": what this platform cannot serve.
extern const base::Error ErrNotAvailable;
// "cpu profiling already in use": one profile at a time per process.
extern const base::Error ErrProfileBusy;

// The process's arguments.
std::vector<std::string> commandLine();

// A CPU profile of the whole process over `seconds` (cut short when `ctx`
// ends), in the profiler's binary format.
base::Result<std::string> cpuProfile(const base::Context& ctx, int seconds);

// "0xADDR NAME" lines for the addresses that name a symbol.
base::Result<std::string> symbolize(const std::vector<std::uintptr_t>& addrs);

}  // namespace pprof
