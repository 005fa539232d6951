/*
 * Turns the configured group and the users named in a text file into decimal id strings, through
 * the system's account database. LoadAccess puts both into one Access; a group that is not found
 * or a missing users file leaves its part unset instead of failing. SocketGroup gives the same
 * group id as a number.
 */
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "ipc/access.h"

namespace ipc {

namespace {

// The numeric id of a user name, or the text itself when it is a number.
std::optional<std::string> userID(std::string_view name) {
  // Digits are returned without a lookup, so an entry such as 1000 is kept even when no account
  // has that id.
  if (std::ranges::all_of(name, [](unsigned char c) { return std::isdigit(c); })) {
    return std::string(name);
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string n(name);
  if (getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return std::to_string(found->pw_uid);
}

std::optional<std::string> groupID(const char* name) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::to_string(found->gr_gid);
}

}  // namespace

std::optional<std::uint32_t> SocketGroup() {
  auto g = groupID(kGroupName);
  if (!g) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(*g));
}

std::string DefaultUsersSource() {
  return kAllowedUsersFile;
}

base::Result<Access> LoadAccess(const std::string& usersFile) {
  Access a;
  if (auto g = groupID(kGroupName)) a.Group = *g;
  std::error_code ec;
  if (!std::filesystem::exists(usersFile, ec)) return a;
  constexpr std::size_t kLimit = 65536;
  auto text = base::ReadFile(usersFile, kLimit + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > kLimit) return base::Fail(base::Errorf("%s: too large", usersFile));
  for (auto line : base::Split(*text, '\n')) {
    // Without a '#', find gives npos and the whole line stays; "alice # admin" is cut to "alice "
    // and then trimmed to "alice".
    line = line.substr(0, line.find('#'));
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    // A name that does not resolve is skipped, and the lines after it still count.
    if (auto uid = userID(line)) a.Users.push_back(*uid);
  }
  return a;
}

}  // namespace ipc
