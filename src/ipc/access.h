// Who may use the control channel. One portable decision over the peer
// record that each platform fills:
//   1. administrators (root; LocalSystem or a token with Administrators enabled);
//   2. Network Configuration Operators among the peer's enabled groups;
//   3. members of the service's group (its SID on Windows, its numeric id on Linux);
//   4. a peer with no user identity at all is refused;
//   5. users on the admitted-users list; everyone else is refused.
// A peer is known by its SID on Windows and by its numeric user and group
// ids on Linux (where the kernel always reports a primary group).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/protocol.h"

namespace ipc {

struct Access {
  // The service's group: its SID on Windows, its decimal group id on Linux;
  // empty when the group does not exist.
  std::string Group;
  // Admitted users: SIDs in canonical form on Windows, decimal user ids on Linux.
  std::vector<std::string> Users;

  bool Allow(const Peer& p) const;
  // The group (when known) followed by the users: the accounts that are given
  // access to the pipe and the service beside the built-in ones.
  std::vector<std::string> Sids() const;
};

// The local group whose members may use the service.
#ifdef _WIN32
inline constexpr const char* kGroupName = "vesperlin Users";
#else
inline constexpr const char* kGroupName = "vesperlin";
#endif

// Linux: the file that lists further admitted users, one user name or numeric
// id a line ('#' starts a comment).
inline constexpr const char* kAllowedUsersFile = "/etc/vesperlin/allowed-users";
// Windows: the key under HKEY_LOCAL_MACHINE and its list-of-strings value
// that hold the admitted users' SIDs.
inline constexpr const char* kParametersKey =
    R"(SYSTEM\CurrentControlSet\Services\vesperlin\Parameters)";
inline constexpr const char* kAllowedUsersValue = "AllowedUsers";

// Where this platform lists the admitted users: kAllowedUsersFile on Linux,
// kParametersKey on Windows.
std::string DefaultUsersSource();

// The service's access settings, read at start: the group kGroupName when it
// exists, and the admitted users listed at `source`. Nothing listed there (a
// missing file, key or value) lists nobody; entries that do not resolve
// (Linux) or parse as SIDs (Windows) are skipped.
base::Result<Access> LoadAccess(const std::string& source = DefaultUsersSource());

// The canonical form of each entry that parses as a SID, in order; the rest
// are skipped.
std::vector<std::string> ParseUsers(const std::vector<std::string>& entries);

// The numeric id of the group kGroupName, which owns the control socket;
// none when it does not exist (or on Windows, where the pipe has an access
// list instead).
std::optional<std::uint32_t> SocketGroup();

}  // namespace ipc
