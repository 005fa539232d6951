/*
 * Fills in defaults for options left empty and turns options into the words of the service's
 * command line.
 */
#include "confstore/confstore.h"
#include "ipc/transport.h"
#include "winsvc/paths.h"
#include "winsvc/winsvc.h"

namespace winsvc {

std::string Options::dir() const {
  return Dir.empty() ? confstore::DefaultDir() : Dir;
}

std::string Options::pipe() const {
  return Pipe.empty() ? ipc::DefaultPath() : Pipe;
}

slog::Level Options::level() const {
  return Verbose ? slog::Level::kDebug : slog::Level::kInfo;
}

std::vector<std::string> Args(const Options& o) {
  std::vector<std::string> args = o.Role;
  args.push_back("-service");
  // The default directory is not written, so the registered line names only a directory that
  // differs from it.
  if (!o.Dir.empty() && o.Dir != confstore::DefaultDir()) {
    args.push_back("-dir");
    args.push_back(o.Dir);
  }
  if (o.Verbose) args.push_back("-v");
  if (!o.Pprof.empty()) {
    args.push_back("-pprof");
    args.push_back(o.Pprof);
  }
  return args;
}

// Falls back to the usual folder when the variable is unset.
std::string InstallDir(System& sys) {
  const std::string pf = sys.ProgramFiles();
  return joinPath(pf.empty() ? "C:\\Program Files" : pf, "vesperlin");
}

}  // namespace winsvc
