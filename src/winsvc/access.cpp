/*
 * Composes the service's access list as SDDL text and admits users through a local group and a
 * stored list of SIDs. admitUser chains the steps: group first, then membership, then the list
 * entry, and the first failure ends it. Creating, joining and deleting the group count a state
 * already reached as success, so these steps can be repeated. setServiceAccess loads the list at
 * the time of the call, so a newly admitted SID enters the descriptor only through a call made
 * after admitUser.
 */
#include "winsvc/access.h"

#include "base/fmt.h"
#include "ipc/sid.h"

namespace winsvc {

namespace {

constexpr const char* kFixedSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)(A;;"
    "CCLCSWLOCRRC;;;SU)";
// RP and WP, start and stop, are what these entries grant beyond the fixed IU and SU ones.
constexpr const char* kUserRights = "CCLCSWRPWPLORC";

// "S-1-" followed by dash-separated decimal numbers.
bool sidText(std::string_view s) {
  if (!s.starts_with("S-1-") || s.size() == 4 || s.back() == '-') return false;
  // Starting at 4 lets s[i - 1] see the prefix's dash, so "S-1--5" fails while "S-1-5-18" passes.
  for (std::size_t i = 4; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-' ? s[i - 1] == '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// "what: system error", keeping the error as the cause.
base::Result<void> groupFailure(const std::string& what, const base::Error& e) {
  return base::Fail(base::Errorf("%s: %w", what, e));
}

}  // namespace

std::string serviceSDDL(const std::vector<std::string>& sids) {
  std::string out = kFixedSDDL;
  out += base::Sprintf("(A;;%s;;;%s)", kUserRights, ipc::kNetworkOperatorsSID);
  for (const std::string& sid : sids) {
    if (sidText(sid)) out += base::Sprintf("(A;;%s;;;%s)", kUserRights, sid);
  }
  return out;
}

base::Result<void> ensureGroup(System& sys) {
  auto r = sys.AddGroup(kGroupName, kGroupComment);
  if (r) return r;
  const int code = ErrorCode(r.error());
  if (code == kNerrGroupExists || code == kErrAliasExists) return base::Ok();
  return groupFailure(std::string("creating the group ") + kGroupName, r.error());
}

base::Result<void> addMember(System& sys, const std::string& sid) {
  auto r = sys.AddGroupMember(kGroupName, sid);
  if (r || ErrorCode(r.error()) == kErrMemberInAlias) return base::Ok();
  return groupFailure("adding " + sid + " to " + kGroupName, r.error());
}

base::Result<void> deleteGroup(System& sys) {
  auto r = sys.DeleteGroup(kGroupName);
  if (r) return r;
  const int code = ErrorCode(r.error());
  if (code == kNerrGroupNotFound || code == kErrNoSuchAlias) return base::Ok();
  return groupFailure(std::string("removing the group ") + kGroupName, r.error());
}

base::Result<void> admitUser(System& sys, const std::string& sid) {
  if (auto r = ensureGroup(sys); !r) return r;
  // Without a SID only the group is made.
  if (sid.empty()) return base::Ok();
  auto canonical = ipc::ParseSID(sid);
  if (!canonical) return base::Fail(base::Errorf("user: %w", canonical.error()));
  if (auto r = addMember(sys, *canonical); !r) return r;
  return sys.AddAllowedUser(*canonical);
}

base::Result<void> setServiceAccess(System& sys, Service& s) {
  auto access = sys.LoadAccess();
  if (!access) return base::Fail(access.error());
  return s.SetAccess(serviceSDDL(access->Sids()));
}

}  // namespace winsvc
