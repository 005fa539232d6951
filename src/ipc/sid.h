// Windows security identifiers as text, and what the control pipe builds
// from them: the pipe's access list in descriptor-string form, and the peer
// record made from a client's token. Portable, so the decisions are tested
// on every platform; the Windows calls that feed them are in
// transport_windows.cpp and access_windows.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/protocol.h"

namespace ipc {

// Well-known SIDs the service looks for.
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kNetworkOperatorsSID = "S-1-5-32-556";

// "the security ID structure is invalid": a text that is no SID at all.
extern const base::Error kInvalidSID;

// Parses a SID in its string form and returns the canonical form. A text
// that cannot be read as a SID is "SID %q: %w" (kInvalidSID); one that reads
// but does not print back the same, ignoring case (leading zeros, a
// hexadecimal authority that fits 32 bits), is "SID %q: not in the form S-1-...".
base::Result<std::string> ParseSID(std::string_view text);

// The control pipe's security descriptor: a protected access list with full
// access for LocalSystem and Administrators and read-write for Network
// Configuration Operators and each extra SID, in the order given. The first
// SID that does not parse is the error.
base::Result<std::string> PipeSDDL(const std::vector<std::string>& extraSIDs);

// A group as a token lists it.
struct TokenGroup {
  std::string SID;
  std::uint32_t Attributes = 0;
};
inline constexpr std::uint32_t kGroupEnabled = 0x00000004;  // SE_GROUP_ENABLED

// The peer record of a client token: the user's SID, the enabled groups in
// token order (deny-only and other disabled groups are left out), and Admin
// for LocalSystem or an enabled Administrators group.
Peer PeerFromToken(std::string userSID, const std::vector<TokenGroup>& groups);

}  // namespace ipc
