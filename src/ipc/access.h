// Who may use the control channel. One portable decision over the peer
// record that each platform fills: administrators (root; LocalSystem or an
// elevated administrator), members of an admitted group, and users on the
// admitted-users list. Everyone else is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/protocol.h"

namespace ipc {

struct Access {
  // Admitted groups: decimal group ids on Linux (the group "vesperlin"),
  // SIDs on Windows. A group that does not exist is simply not listed.
  std::vector<std::string> Groups;
  // Admitted users: decimal user ids on Linux, SIDs on Windows.
  std::vector<std::string> Users;

  bool Allow(const Peer& p) const;
};

// The local group whose members may use the service.
inline constexpr const char* kGroupName = "vesperlin";
// The file that lists further admitted users, one user name or numeric id a
// line ('#' starts a comment).
inline constexpr const char* kAllowedUsersFile = "/etc/vesperlin/allowed-users";

// The service's access settings, read at start: the group kGroupName when it
// exists, and the users listed in `usersFile` (a missing file lists nobody;
// names that do not resolve are skipped).
base::Result<Access> LoadAccess(const std::string& usersFile = kAllowedUsersFile);

// The numeric id of the group kGroupName, which owns the control socket;
// none when it does not exist (or on Windows, where the pipe has an access
// list instead).
std::optional<std::uint32_t> SocketGroup();

}  // namespace ipc
