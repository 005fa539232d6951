// The parsed command line of the process entry.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace app {

struct options {
  bool service = false;
  bool install = false;
  bool update = false;
  bool uninstall = false;
  std::string dir;
  bool verbose = false;
  std::string pprof;
  bool tray = false;
  bool quiet = false;
  std::string user;
  std::string socket;  // empty: the default control socket
};

// Parses the arguments (without the program name): -flag, --flag,
// -flag=value, and -flag value for text flags; booleans also take
// -flag=true or -flag=false. Unknown flags, missing values and words that
// are not flags fail with a message naming them.
base::Result<options> parseFlags(const std::vector<std::string>& args);

}  // namespace app
