// Messages of the Windows program: on the console of the program that
// started it (a command prompt), else in a message box, since a program
// started from Explorer, a shortcut or the Run key has no console.
#include <windows.h>

#include "app/say.h"
#include "base/utf16.h"

namespace app {

namespace {

// Standard output or error already goes somewhere: a file or pipe the
// starter redirected it to, or the console of a console program.
bool hasOutput() {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN) {
      return true;
    }
  }
  return false;
}

bool attachConsole() {
  if (hasOutput()) return true;
  // Access denied: the process has a console already (with its standard
  // handles closed); opening its output below tells.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) {
    return false;
  }
  HANDLE out =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, out);
  // The text starts on a fresh line below the shell's prompt.
  DWORD n = 0;
  ::WriteConsoleW(out, L"\n", 1, &n, nullptr);
  return true;
}

void messageBox(std::string_view text, bool isError) {
  ::MessageBoxW(nullptr, base::Widen(text).c_str(), L"Vesperlin",
                MB_OK | (isError ? MB_ICONERROR : MB_ICONINFORMATION));
}

void write(std::string_view text, bool isError) {
  HANDLE h = ::GetStdHandle(isError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, n = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring w = base::Widen(text);
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
  } else {
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  }
}

}  // namespace

const sayOps& platformSayOps() {
  static const sayOps ops{attachConsole, messageBox, write};
  return ops;
}

}  // namespace app
