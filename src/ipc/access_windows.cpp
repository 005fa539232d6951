#include "ipc/access.h"

namespace ipc {

// The Windows access settings (the local group's SID and the registry's
// admitted users) come with the Windows service; until then only
// administrators are admitted.
base::Result<Access> LoadAccess(const std::string&) {
  return Access{};
}

std::optional<std::uint32_t> SocketGroup() {
  return std::nullopt;
}

}  // namespace ipc
