// The Windows access settings one by one, for the service's installer and
// for tests on a scratch key. LoadAccess (access.h) reads them together.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/access.h"

namespace ipc {

// The largest "AllowedUsers" value read or written: room for about 1,000 SIDs.
inline constexpr std::size_t kMaxAllowedUsersBytes = 65536;

// The SID of the local account or group `name`; empty when it cannot be
// looked up (no such group).
std::string GroupSID(const std::string& name = kGroupName);

// The admitted users under HKLM\`key`: each entry of "AllowedUsers" that
// parses as a SID, in canonical form and in order. A missing key or value
// lists nobody; a value of another type or over kMaxAllowedUsersBytes fails.
base::Result<std::vector<std::string>> AllowedUsers(const std::string& key = kParametersKey);

// Adds the canonical form of `sid` to the end of "AllowedUsers" under
// HKLM\`key`, creating the key and the value as needed; nothing changes when
// an entry already names that SID. Other entries are kept as they are.
base::Result<void> AppendAllowedUser(const std::string& sid,
                                     const std::string& key = kParametersKey);

}  // namespace ipc
