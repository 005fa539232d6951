// The Windows system behind windowsSys (Windows only), and running a
// program of the system without a shell: the
// command line is built from the argument vector, the program gets no
// handle of ours but its output pipe, and its run is bounded in time and in
// the size of its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "sysdns/windns.h"

namespace sysdns {

struct runLimits {
  std::chrono::milliseconds timeout{20000};
  std::size_t maxOutput = 64 * 1024;
};

// Runs the program at the full path `program` with the command line of
// `args` (whose first word is the program's name), capturing standard
// output and standard error together. A program still running at the
// deadline, or writing more than maxOutput bytes, is ended with everything
// it started, and that is a failure.
base::Result<commandResult> RunProgram(std::string_view program, const Command& args,
                                       const runLimits& limits = {});

// The IP helper functions and netsh from the system directory.
std::unique_ptr<windowsSys> NewSystemWindows();

}  // namespace sysdns
