/*
 * Win32 calls behind the atomic file replacement. A new file is created, written in chunks and
 * flushed before its handle is closed, so the later rename publishes complete data. Errors carry
 * the Win32 code in the system category.
 */
#include <windows.h>

#include <algorithm>

#include "base/atomic_file.h"

namespace base {

namespace {

std::error_code lastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

Result<void> WriteNewFile(const std::string& path, std::string_view data) {
  const std::wstring wide = FsPath(path).wstring();
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(FsError("create", path, lastError()));
  // The code is saved before the cleanup calls can change it. The handle is closed before the
  // delete, because the file was opened without sharing.
  auto fail = [&](std::string_view op) {
    const std::error_code ec = lastError();
    ::CloseHandle(h);
    ::DeleteFileW(wide.c_str());
    return Fail(FsError(op, path, ec));
  };
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return fail("write");
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h)) return fail("sync");
  ::CloseHandle(h);
  return Ok();
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(FsPath(from).wstring().c_str(), FsPath(to).wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(FsError("rename", from, lastError()));
  }
  return Ok();
}

// Nothing to do: the rename already asks for write-through.
void SyncDir(const std::string&) {}

}  // namespace base
