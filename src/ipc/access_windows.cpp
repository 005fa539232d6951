// The Windows access settings: the SID of the local group kGroupName and
// the admitted users' SIDs in the registry value kAllowedUsersValue under
// HKEY_LOCAL_MACHINE. Only administrators can write that key, but its value
// is still read with a size limit and every entry is parsed before use.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/fmt.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "ipc/access.h"
#include "ipc/access_windows.h"
#include "ipc/sid.h"

namespace ipc {

namespace {

// Registry calls return their Win32 code directly instead of through GetLastError; on Windows the
// system category gives such codes their message text.
std::error_code winCode(LSTATUS e) {
  return std::error_code(static_cast<int>(e), std::system_category());
}

std::wstring wide(const std::string& s) {
  return base::FsPath(s).wstring();
}
std::string narrow(const std::wstring& w) {
  return base::FsText(std::filesystem::path(w));
}

// Owns an open registry key and closes it on every way out of the scope. Copying is disabled
// because two owners would close the same handle twice.
class keyCloser {
 public:
  explicit keyCloser(HKEY k) : k_(k) {}
  ~keyCloser() { ::RegCloseKey(k_); }
  keyCloser(const keyCloser&) = delete;
  keyCloser& operator=(const keyCloser&) = delete;

 private:
  HKEY k_;
};

base::Error valueError(const std::string& key, std::string_view what) {
  return base::Errorf("HKLM\\%s\\%s: %s", key, kAllowedUsersValue, what);
}

// The strings of the list value on an open key; nullopt when there is no
// such value.
base::Result<std::optional<std::vector<std::wstring>>> readList(HKEY k, const std::string& key) {
  const std::wstring name = wide(kAllowedUsersValue);
  // The size query and the read are separate calls, and another process may change the value
  // between them. Only a value that outgrew the buffer leads to another attempt; other failures
  // return at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS rc = ::RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("HKLM\\" + key, winCode(rc)));
    if (type != REG_MULTI_SZ) return base::Fail(valueError(key, "not a list of strings"));
    if (size > kMaxAllowedUsersBytes) {
      return base::Fail(
          valueError(key, base::Sprintf("larger than %d bytes", kMaxAllowedUsersBytes)));
    }
    // Room for terminators the value may lack.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
    DWORD got = size;
    rc = ::RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                            &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew in between
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("HKLM\\" + key, winCode(rc)));
    // The type is checked again because the value may have been replaced since the size query.
    if (type != REG_MULTI_SZ) return base::Fail(valueError(key, "not a list of strings"));
    std::vector<std::wstring> out;
    // The count comes from the second call, as the value may have shrunk. The division drops an
    // odd last byte, and the minimum keeps the scan inside the buffer.
    const std::size_t chars = std::min<std::size_t>(got / sizeof(wchar_t), buf.size());
    std::size_t start = 0;
    // The loop runs one step past the last character so that a final string without a terminator
    // is still taken. For A, null, B the count is 3: i = 1 yields A and moves start to 2, then i =
    // 3 yields B. Empty strings, the closing one included, fail i > start and are dropped.
    for (std::size_t i = 0; i <= chars; ++i) {
      if (i == chars || buf[i] == L'\0') {
        if (i > start) out.emplace_back(buf.data() + start, i - start);
        start = i + 1;
      }
    }
    return out;
  }
  return base::Fail(valueError(key, "keeps changing while it is read"));
}

}  // namespace

std::string DefaultUsersSource() {
  return kParametersKey;
}

std::string GroupSID(const std::string& name) {
  const std::wstring wname = wide(name);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[256];
  DWORD domainSize = sizeof domain / sizeof domain[0];
  SID_NAME_USE use{};
  // The domain buffer is there because the call fills it in; its content is not used. A failed
  // lookup gives the empty string, which LoadAccess stores as the group without failing.
  if (!::LookupAccountNameW(nullptr, wname.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
    return {};
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  // Copied out first, since ConvertSidToStringSidW allocated the text and LocalFree releases it
  // next.
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

base::Result<std::vector<std::string>> AllowedUsers(const std::string& key) {
  HKEY k = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, KEY_QUERY_VALUE, &k);
  if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("HKLM\\" + key, winCode(rc)));
  keyCloser closeKey(k);
  auto list = readList(k, key);
  if (!list) return base::Fail(list.error());
  std::vector<std::string> entries;
  // A missing value leaves the entries empty, the same outcome as a missing key.
  if (*list) {
    for (const auto& w : **list) entries.push_back(narrow(w));
  }
  return ParseUsers(entries);
}

base::Result<void> AppendAllowedUser(const std::string& sid, const std::string& key) {
  // Parsing comes before the key is opened, so a malformed SID fails without creating the key.
  auto canonical = ParseSID(sid);
  if (!canonical) return base::Fail(canonical.error());
  HKEY k = nullptr;
  // Opens the key when it exists and creates it otherwise. Query access is needed as well as set
  // access because the present list is read first.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, nullptr, 0,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(base::SystemError("HKLM\\" + key, winCode(rc)));
  keyCloser closeKey(k);
  auto list = readList(k, key);
  if (!list) return base::Fail(list.error());
  std::vector<std::wstring> entries = list->value_or(std::vector<std::wstring>{});
  for (const auto& w : entries) {
    // Entries are compared in canonical form, so another spelling of the same SID counts as
    // present. An entry that does not parse matches nothing and is written back unchanged.
    auto have = ParseSID(narrow(w));
    if (have && *have == *canonical) return base::Ok();
  }
  entries.push_back(wide(*canonical));
  std::wstring data;
  // REG_MULTI_SZ layout: a null after each string and one more to end the list. Strings of 10 and
  // 12 characters take 11 + 13 + 1 = 25 characters, or 50 bytes.
  for (const auto& w : entries) {
    data += w;
    data.push_back(L'\0');
  }
  data.push_back(L'\0');
  // The same limit as in readList, counted in bytes with the terminators, so a list written here
  // is not refused for its size when read back.
  if (data.size() * sizeof(wchar_t) > kMaxAllowedUsersBytes) {
    return base::Fail(valueError(key, "full: no room for another user"));
  }
  const std::wstring name = wide(kAllowedUsersValue);
  rc =
      ::RegSetValueExW(k, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) {
    return base::Fail(
        base::SystemError(base::Sprintf("HKLM\\%s\\%s", key, kAllowedUsersValue), winCode(rc)));
  }
  return base::Ok();
}

base::Result<Access> LoadAccess(const std::string& key) {
  Access a;
  a.Group = GroupSID(kGroupName);
  auto users = AllowedUsers(key);
  if (!users) return base::Fail(users.error());
  a.Users = std::move(*users);
  return a;
}

// There is no numeric group id to offer here; the group is identified by the SID in Access.
std::optional<std::uint32_t> SocketGroup() {
  return std::nullopt;
}

}  // namespace ipc
