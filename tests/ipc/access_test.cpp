// Admission: one decision for both platforms' peer records.
#include "ipc/access.h"

#include <gtest/gtest.h>

namespace ipc {
namespace {

Peer linuxPeer(std::uint32_t uid, std::vector<std::uint32_t> gids) {
  Peer p;
  p.UID = uid;
  p.GIDs = std::move(gids);
  p.Admin = uid == 0;
  return p;
}
Peer windowsPeer(std::string sid, std::vector<std::string> groups, bool admin = false) {
  Peer p;
  p.SID = std::move(sid);
  p.Groups = std::move(groups);
  p.Admin = admin;
  return p;
}

TEST(Access, AllowsAdminsGroupsAndListedUsers) {
  Access linux{{"900"}, {"1001"}};
  Access windows{{"S-1-5-32-556", "S-1-5-21-1-2-3-1009"}, {"S-1-5-21-1-2-3-1001"}};
  struct Case {
    const char* what;
    const Access& access;
    Peer peer;
    bool allowed;
  } cases[] = {
      {"root", linux, linuxPeer(0, {0}), true},
      {"group member", linux, linuxPeer(1000, {100, 900}), true},
      {"listed user", linux, linuxPeer(1001, {100}), true},
      {"stranger", linux, linuxPeer(1000, {100}), false},
      {"elevated admin", windows, windowsPeer("S-1-5-21-9", {}, true), true},
      {"network operators", windows, windowsPeer("S-1-5-21-9", {"S-1-5-32-556"}), true},
      {"local group", windows, windowsPeer("S-1-5-21-9", {"S-1-5-21-1-2-3-1009"}), true},
      {"admitted user", windows, windowsPeer("S-1-5-21-1-2-3-1001", {}), true},
      {"unelevated admin", windows, windowsPeer("S-1-5-21-9", {"S-1-5-32-545"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.access.Allow(c.peer), c.allowed) << c.what;
}

}  // namespace
}  // namespace ipc
