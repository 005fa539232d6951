// Admission, SIDs and the pipe's descriptor: portable decisions for both
// platforms' peer records.
#include "ipc/access.h"

#include <gtest/gtest.h>

#include "ipc/sid.h"

namespace ipc {
namespace {

// Admin follows from uid 0 here, so the root row is admitted without its id being listed in the
// Access.
Peer linuxPeer(std::uint32_t uid, std::vector<std::uint32_t> gids) {
  Peer p;
  p.UID = uid;
  p.GIDs = std::move(gids);
  p.Admin = uid == 0;
  return p;
}
// Fills the record directly, so the groups count as already filtered; rows about group attributes
// go through PeerFromToken instead. UID keeps its default of 0, which must not make a Windows peer
// root.
Peer windowsPeer(std::string sid, std::vector<std::string> groups, bool admin = false) {
  Peer p;
  p.SID = std::move(sid);
  p.Groups = std::move(groups);
  p.Admin = admin;
  return p;
}

constexpr const char* kGroup = "S-1-5-21-1-2-3-1009";
constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
constexpr const char* kOther = "S-1-5-21-1-2-3-1002";
constexpr const char* kUsers = "S-1-5-32-545";

TEST(Access, AllowsAdminsOperatorsGroupAndListedUsers) {
  // On Linux the same two fields hold decimal ids as text: group "900" admits a peer with 900
  // among its gids, and user "1001" admits uid 1001.
  const Access linux{"900", {"1001"}};
  const Access windows{kGroup, {kUser}};
  // An empty group stands for a name that could not be resolved. It must match nobody, while the
  // listed users still count.
  const Access noGroup{"", {kUser}};
  struct Case {
    const char* what;
    // The last row binds this reference to a temporary Access. Brace initialization of the
    // aggregate extends its life to that of the array, so it is still valid in the loop.
    const Access& access;
    Peer peer;
    bool allowed;
  } cases[] = {
      {"root", linux, linuxPeer(0, {0}), true},
      {"group member", linux, linuxPeer(1000, {100, 900}), true},
      {"listed user", linux, linuxPeer(1001, {100}), true},
      {"stranger", linux, linuxPeer(1000, {100}), false},
      {"LocalSystem", windows, PeerFromToken("S-1-5-18", {}), true},
      {"elevated admin", windows,
       PeerFromToken(kOther, {{kUsers, kGroupEnabled}, {std::string(kAdministratorsSID), 7}}),
       true},
      {"unelevated admin (deny-only Administrators)", windows,
       PeerFromToken(kOther, {{kUsers, kGroupEnabled}, {std::string(kAdministratorsSID), 0x10}}),
       false},
      {"unelevated admin in the group", windows,
       PeerFromToken(kOther, {{std::string(kAdministratorsSID), 0x10}, {kGroup, kGroupEnabled}}),
       true},
      {"network configuration operator", windows,
       windowsPeer(kOther, {std::string(kNetworkOperatorsSID)}), true},
      {"operators group present but not enabled", windows,
       PeerFromToken(kOther, {{std::string(kNetworkOperatorsSID), 0}}), false},
      {"local group", windows, windowsPeer(kOther, {kGroup}), true},
      {"local group unknown: its members are strangers", noGroup, windowsPeer(kOther, {kGroup}),
       false},
      {"admitted user", windows, windowsPeer(kUser, {}), true},
      {"stranger", windows, windowsPeer(kOther, {kUsers}), false},
      {"no SID", windows, windowsPeer("", {kUsers}), false},
      {"no SID and no numeric ids", Access{"", {"0"}}, Peer{}, false},
  };
  // The rows with 0x10 and 0 show that being listed in the token is not enough: without the
  // enabled bit neither Administrators nor the operators group admits the peer. The last row has a
  // default record whose UID reads 0 and a user list with "0", and must still be refused.
  for (const auto& c : cases) EXPECT_EQ(c.access.Allow(c.peer), c.allowed) << c.what;
}

TEST(Access, SidsAreTheGroupThenTheUsers) {
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ((Access{kGroup, {kUser, kOther}}.Sids()),
            (std::vector<std::string>{kGroup, kUser, kOther}));
  // An unknown group adds no entry, not an empty string that would later fail as a SID.
  EXPECT_EQ((Access{"", {kUser}}.Sids()), (std::vector<std::string>{kUser}));
}

TEST(Access, PeerFromTokenKeepsEnabledGroupsInOrder) {
  // kGroupEnabled | 3 shows that the bit is tested by itself and other attributes beside it do no
  // harm. The deny-only Administrators entry is left out of Groups and so does not set Admin.
  Peer p = PeerFromToken(kUser, {{kUsers, kGroupEnabled | 3},
                                 {std::string(kAdministratorsSID), 0x10},
                                 {"S-1-1-0", kGroupEnabled},
                                 {kGroup, 0}});
  EXPECT_EQ(p.SID, kUser);
  EXPECT_EQ(p.Groups, (std::vector<std::string>{kUsers, "S-1-1-0"}));
  EXPECT_FALSE(p.Admin);
  EXPECT_EQ(p.UID, 0u);
  EXPECT_TRUE(p.GIDs.empty());
}

TEST(SID, ParsesToTheCanonicalFormOrSaysWhy) {
  // There are two kinds of failure. "S-1-5-018" and "S-1-0x5-18" have readable numbers but not in
  // canonical spelling, so they get the "not in the form" text; the others are structurally
  // invalid. The limits are tested one past the end: 4294967296 is 2^32, too large for a
  // sub-authority, and 281474976710656 is 2^48, too large for the authority.
  struct Case {
    std::string text;
    std::string want;  // the canonical form, or the error
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"s-1-5-32-544", "S-1-5-32-544"},
      {"S-1-5-21-3623811015-3361044348-30300820-1013",
       "S-1-5-21-3623811015-3361044348-30300820-1013"},
      {"S-1-5", "S-1-5"},
      {"S-1-0x123456789ABC-1", "S-1-0x123456789ABC-1"},
      {"S-1-0x123456789abc-1", "S-1-0x123456789ABC-1"},
      // At most 15 sub-authorities.
      {"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-018", R"(SID "S-1-5-018": not in the form S-1-...)"},
      {"S-1-0x5-18", R"(SID "S-1-0x5-18": not in the form S-1-...)"},
      {"", R"(SID "": the security ID structure is invalid)"},
      {"S-2-5-18", R"(SID "S-2-5-18": the security ID structure is invalid)"},
      {"S-1-5-", R"(SID "S-1-5-": the security ID structure is invalid)"},
      {"S-1-5--1", R"(SID "S-1-5--1": the security ID structure is invalid)"},
      {"S-1-5-4294967296", R"(SID "S-1-5-4294967296": the security ID structure is invalid)"},
      {"S-1-281474976710656-1",
       R"(SID "S-1-281474976710656-1": the security ID structure is invalid)"},
      {"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
       R"(SID "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16": the security ID structure is invalid)"},
      {"S-1-5-18 ", R"(SID "S-1-5-18 ": the security ID structure is invalid)"},
      {"S-1-5-18\n(A;;GA;;;WD)",
       R"x(SID "S-1-5-18\n(A;;GA;;;WD)": the security ID structure is invalid)x"},
      {"BA", R"(SID "BA": the security ID structure is invalid)"},
  };
  for (const auto& c : cases) {
    auto r = ParseSID(c.text);
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.text;
    // Callers can test for the structural failure by its error value, so the value is checked as
    // well as the text.
    if (!r && c.want.ends_with("invalid")) {
      EXPECT_TRUE(r.error().Is(kInvalidSID)) << c.text;
    }
  }
}

TEST(SID, PipeDescriptorGivesExtraAccountsReadAndWrite) {
  // With no extra accounts the three fixed entries remain: full access for LocalSystem and
  // Administrators, read and write for the network operators.
  EXPECT_EQ(*PipeSDDL({}), "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;NO)");
  // The lower-case SID comes out in canonical form, and extra entries follow the fixed ones in the
  // order given.
  EXPECT_EQ(*PipeSDDL({kGroup, "s-1-5-21-1-2-3-1001"}),
            "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;NO)(A;;GRGW;;;S-1-5-21-1-2-3-1009)"
            "(A;;GRGW;;;S-1-5-21-1-2-3-1001)");
  // A text that would add its own entry is refused, not pasted in.
  auto bad = PipeSDDL({kUser, "S-1-5-18)(A;;GA;;;WD"});
  // One bad SID fails the whole descriptor, although the one before it is valid.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kInvalidSID)) << bad.error().Message();
}

TEST(Access, ParseUsersKeepsCanonicalSIDsAndSkipsTheRest) {
  // Unlike PipeSDDL, this skips what it cannot use: a name, an empty string and a SID with leading
  // zeros go, and the rest keep their order.
  EXPECT_EQ(ParseUsers({"s-1-5-21-1-2-3-1001", "alice", "", "S-1-5-0018", "S-1-5-32-556"}),
            (std::vector<std::string>{"S-1-5-21-1-2-3-1001", "S-1-5-32-556"}));
}

}  // namespace
}  // namespace ipc
