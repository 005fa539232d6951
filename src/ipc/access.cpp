#include "ipc/access.h"

#include <algorithm>

namespace ipc {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::ranges::find(list, v) != list.end();
}

}  // namespace

bool Access::Allow(const Peer& p) const {
  if (p.Admin) return true;
  for (const auto& g : p.Groups) {
    if (contains(Groups, g)) return true;
  }
  for (auto gid : p.GIDs) {
    if (contains(Groups, std::to_string(gid))) return true;
  }
  // The user: the SID where the platform has one, else the numeric id.
  const std::string user = !p.SID.empty() ? p.SID : std::to_string(p.UID);
  return contains(Users, user);
}

}  // namespace ipc
