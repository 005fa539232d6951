/*
 * Creates the configuration directory on Windows and puts the access list from kDirSDDL on it.
 * PrepareDir turns the text into a security descriptor, takes the access list out of it and
 * applies that through a replaceable function pointer. DefaultDir gives the usual location under
 * Program Files.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>

#include "base/atomic_file.h"
#include "confstore/sys.h"
#include "confstore/sys_windows.h"

namespace confstore::sys {

namespace calls {
SetNamedSecurityInfoFunc SetNamedSecurityInfo = ::SetNamedSecurityInfoW;
}  // namespace calls

namespace {

// Call this right after the failing function, as a later Windows call may overwrite the thread's
// last error.
std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

base::Result<void> PrepareDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(base::FsPath(dir), ec);
  if (ec) return base::Fail(base::FsError("mkdir", dir, ec));
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = base::FsPath(std::string(kDirSDDL)).wstring();
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return base::Fail(base::FsError("security descriptor", dir, lastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A null access list would grant everyone full access, so it is treated as an error and never
  // applied.
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    ::LocalFree(sd);
    return base::Fail(
        base::FsError("security descriptor", dir,
                      std::error_code(ERROR_OBJECT_NOT_FOUND, std::system_category())));
  }
  std::wstring wide = base::FsPath(dir).wstring();
  // dacl points into sd, so sd may be freed only after this call. The function returns its error
  // code directly, which is why rc is used and not lastError.
  const DWORD rc = calls::SetNamedSecurityInfo(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(base::FsError("set access", dir,
                                    std::error_code(static_cast<int>(rc), std::system_category())));
  }
  return base::Ok();
}

std::string DefaultDir() {
  const wchar_t* pf = ::_wgetenv(L"ProgramFiles");
  // An unset or empty variable falls back to the fixed path.
  std::filesystem::path p(pf && *pf ? pf : L"C:\\Program Files");
  return base::FsText(p / "vesperlin" / "Data" / "Configurations");
}

}  // namespace confstore::sys
