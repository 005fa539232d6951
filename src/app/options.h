// The parsed command line of the process entry.
#pragma once

#include <string>

namespace app {

struct options {
  bool service = false;    // -service
  bool install = false;    // -install-service
  bool update = false;     // -update-service
  bool uninstall = false;  // -uninstall-service
  std::string dir;         // -dir
  bool verbose = false;    // -v
  std::string pprof;       // -pprof
  bool tray = false;       // -tray
  bool quiet = false;      // -quiet
  std::string user;        // -user
  std::string socket;      // -socket (Linux only); empty: the default control socket
};

}  // namespace app
