/*
 * Checks SIDs in text form and builds the pipe's access list and the peer record from them.
 * PipeSDDL passes each extra SID through ParseSID and appends the canonical text, so no character
 * that has a meaning in the descriptor syntax can slip in from a configured SID. PeerFromToken
 * does no parsing and compares the token's SIDs as exact text.
 */
#include "ipc/sid.h"

#include <charconv>
#include <cstdio>

#include "base/fmt.h"
#include "base/strings.h"

namespace ipc {

const base::Error kInvalidSID("the security ID structure is invalid");

namespace {

constexpr std::size_t kMaxSubAuthorities = 15;
constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48) - 1;

// Reads an unsigned number at the front of `s` (decimal, or hexadecimal after
// "0x" when `hexOK`), no larger than `max`, and moves past it.
bool number(std::string_view& s, std::uint64_t max, bool hexOK, std::uint64_t& out) {
  int base = 10;
  // A bare "0x" is too short for this branch: it reads as decimal 0 and leaves the "x", which
  // ParseSID then refuses for want of a hyphen.
  if (hexOK && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out, base);
  // from_chars reports a value beyond 64 bits through `ec`; the last test catches those that fit
  // 64 bits but exceed `max`.
  if (ec != std::errc() || p == s.data() || out > max) return false;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return true;
}

}  // namespace

base::Result<std::string> ParseSID(std::string_view text) {
  auto invalid = [&] { return base::Fail(base::Errorf("SID %q: %w", text, kInvalidSID)); };
  std::string_view s = text;
  if (s.size() < 2 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') return invalid();
  s.remove_prefix(2);
  std::uint64_t revision = 0, authority = 0;
  if (!number(s, 0xff, false, revision) || revision != 1) return invalid();
  if (s.empty() || s[0] != '-') return invalid();
  s.remove_prefix(1);
  if (!number(s, kMaxAuthority, true, authority)) return invalid();
  std::vector<std::uint32_t> subs;
  while (!s.empty()) {
    std::uint64_t sub = 0;
    // Refuses a sixteenth sub-authority before reading it.
    if (s[0] != '-' || subs.size() == kMaxSubAuthorities) return invalid();
    s.remove_prefix(1);
    if (!number(s, 0xffffffff, false, sub)) return invalid();
    subs.push_back(static_cast<std::uint32_t>(sub));
  }
  std::string canonical = "S-1-";
  // From 4294967296 up the authority prints as "0x" and twelve hexadecimal digits, below that in
  // decimal.
  if (authority >> 32) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    canonical += hex;
  } else {
    canonical += std::to_string(authority);
  }
  for (auto sub : subs) canonical += "-" + std::to_string(sub);
  // S-1-0x5-18 and S-1-05-18 both read as authority 5 and print as S-1-5-18, so they differ from
  // the given text and are refused.
  if (!base::EqualFoldASCII(canonical, text)) {
    return base::Fail(base::Errorf("SID %q: not in the form S-1-...", text));
  }
  return canonical;
}

base::Result<std::string> PipeSDDL(const std::vector<std::string>& extraSIDs) {
  // The P keeps inherited entries out of the list.
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;NO)";
  for (const auto& text : extraSIDs) {
    auto sid = ParseSID(text);
    if (!sid) return base::Fail(sid.error());
    sddl += "(A;;GRGW;;;" + *sid + ")";
  }
  return sddl;
}

Peer PeerFromToken(std::string userSID, const std::vector<TokenGroup>& groups) {
  Peer p;
  // Compared before the next line moves userSID away.
  p.Admin = userSID == kLocalSystemSID;
  p.SID = std::move(userSID);
  for (const auto& g : groups) {
    // Skipping comes before the Administrators test, so a deny-only Administrators group does not
    // make the peer Admin.
    if (!(g.Attributes & kGroupEnabled)) continue;
    p.Groups.push_back(g.SID);
    if (g.SID == kAdministratorsSID) p.Admin = true;
  }
  return p;
}

}  // namespace ipc
