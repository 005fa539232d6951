// Who may start the service and use its pipe: the local group
// "vesperlin Users", the SIDs listed under "AllowedUsers", and the service's
// own security descriptor built from them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/access.h"
#include "winsvc/system.h"

namespace winsvc {

inline constexpr const char* kGroupName = "vesperlin Users";
inline constexpr const char* kGroupComment = "May use the vesperlin service.";

// The service's descriptor: LocalSystem, Administrators, interactive and
// service users as fixed; then query, start, stop, interrogate and read for
// Network Configuration Operators and for each SID given (Access::Sids). A text that is not
// a SID ("S-1-" and numbers) is left out, so nothing read from the registry
// can add entries of its own to the descriptor.
std::string serviceSDDL(const std::vector<std::string>& sids);

// The group: created (existing is fine), a member added (already one is
// fine), deleted (missing is fine).
base::Result<void> ensureGroup(System& sys);
base::Result<void> addMember(System& sys, const std::string& sid);
base::Result<void> deleteGroup(System& sys);

// Creates the group and, for a SID, adds it to the group and to "AllowedUsers".
base::Result<void> admitUser(System& sys, const std::string& sid);

// Sets the service's access list from the access settings as they are now.
base::Result<void> setServiceAccess(System& sys, Service& s);

}  // namespace winsvc
