#include "ipc/transport.h"

namespace ipc {

namespace {
base::Error notInThisBuild() {
  return base::Error("the control pipe is not supported by this build");
}
}  // namespace

std::string DefaultPath() {
  return R"(\\.\pipe\vesperlin)";
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string&, const ListenOptions&) {
  return base::Fail(notInThisBuild());
}

base::Result<std::unique_ptr<net::Conn>> DialPath(const base::Context&, const std::string&) {
  return base::Fail(notInThisBuild());
}

}  // namespace ipc
