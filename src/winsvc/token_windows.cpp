/*
 * Answers two questions about this process's own access token: whether it is elevated, and the SID
 * of its user. Both open the token for querying only, read it and close it again, so nothing is
 * kept between calls.
 */
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/oserror.h"
#include "winsvc/token.h"

namespace winsvc {

namespace {}  // namespace

bool Elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  const bool ok = ::GetTokenInformation(token, TokenElevation, &e, sizeof(e), &n);
  ::CloseHandle(token);
  return ok && e.TokenIsElevated != 0;
}

base::Result<std::string> CurrentUserSID() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return base::Fail(base::LastError("the process token"));
  }
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  // The call above only asks for the size needed; a size of 0 or above 4096 gives a 4096-byte
  // buffer instead.
  std::vector<std::uint8_t> buf(n > 0 && n <= 4096 ? n : 4096);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
    // Taken before CloseHandle, which could replace the thread's last error.
    auto e = base::LastError("the token's user");
    ::CloseHandle(token);
    return base::Fail(e);
  }
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return base::Fail(base::LastError("the token's user"));
  }
  std::string sid = base::FsText(std::filesystem::path(text));
  ::LocalFree(text);
  return sid;
}

}  // namespace winsvc
