/*
 * Accepts a console only once virtual terminal processing is switched on, keeping its other mode
 * bits; the mode and the UTF-8 code page stay set afterwards.
 */
#include <io.h>
#include <windows.h>

#include "vesperlinctl/terminal.h"

namespace vesperlinctl {

bool AnsiTerminal(std::FILE* f) {
  if (!_isatty(_fileno(f))) return false;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  // The texts are UTF-8 (the translations, "…").
  SetConsoleOutputCP(CP_UTF8);
  return true;
}

}  // namespace vesperlinctl
