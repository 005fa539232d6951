#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>

#include "confstore/sys.h"

namespace confstore::sys {

namespace {

std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// Full access for LocalSystem and the Administrators group, inherited by
// everything inside, and nothing inherited from the parent.
constexpr wchar_t kDirSDDL[] = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

base::Result<void> WriteNew(const std::string& path, std::string_view data) {
  const std::wstring wide = Path(path).wstring();
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(FsError("create", path, lastError()));
  auto fail = [&](std::string_view op) {
    const std::error_code ec = lastError();
    ::CloseHandle(h);
    ::DeleteFileW(wide.c_str());
    return base::Fail(FsError(op, path, ec));
  };
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return fail("write");
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h)) return fail("sync");
  ::CloseHandle(h);
  return base::Ok();
}

base::Result<void> Replace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Path(from).wstring().c_str(), Path(to).wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(FsError("rename", from, lastError()));
  }
  return base::Ok();
}

void SyncDir(const std::string&) {}

base::Result<void> PrepareDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(Path(dir), ec);
  if (ec) return base::Fail(FsError("mkdir", dir, ec));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDirSDDL, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return base::Fail(FsError("security descriptor", dir, lastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    ::LocalFree(sd);
    return base::Fail(FsError("security descriptor", dir,
                              std::error_code(ERROR_OBJECT_NOT_FOUND, std::system_category())));
  }
  std::wstring wide = Path(dir).wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(
        FsError("set access", dir, std::error_code(static_cast<int>(rc), std::system_category())));
  }
  return base::Ok();
}

std::string DefaultDir() {
  const wchar_t* pf = ::_wgetenv(L"ProgramFiles");
  std::filesystem::path p(pf && *pf ? pf : L"C:\\Program Files");
  return Text(p / "vesperlin" / "Data" / "Configurations");
}

}  // namespace confstore::sys
