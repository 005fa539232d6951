#include "ipc/access.h"

#include <algorithm>

#include "ipc/sid.h"

namespace ipc {

namespace {

template <class List, class V>
bool contains(const List& list, const V& v) {
  return std::ranges::find(list, v) != list.end();
}

}  // namespace

bool Access::Allow(const Peer& p) const {
  if (p.Admin) return true;
  if (contains(p.Groups, kNetworkOperatorsSID)) return true;
  if (!Group.empty()) {
    if (contains(p.Groups, Group)) return true;
    for (auto gid : p.GIDs) {
      if (std::to_string(gid) == Group) return true;
    }
  }
  if (!p.SID.empty()) return contains(Users, p.SID);
  // Without SIDs the platform names a peer by its numeric ids, and always
  // reports at least its primary group; a record with neither names nobody.
  if (p.GIDs.empty()) return false;
  return contains(Users, std::to_string(p.UID));
}

std::vector<std::string> Access::Sids() const {
  std::vector<std::string> out;
  if (!Group.empty()) out.push_back(Group);
  out.insert(out.end(), Users.begin(), Users.end());
  return out;
}

std::vector<std::string> ParseUsers(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (auto sid = ParseSID(e)) out.push_back(*sid);
  }
  return out;
}

}  // namespace ipc
