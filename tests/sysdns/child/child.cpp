// A program for the Windows tests of running commands. By its first
// argument:
//   args A B ...  writes each further argument as "[A]" on a line of its own
//   exit N        writes "out" to standard output and "err" to standard error, exits with N
//   flood         writes to standard output without end
//   hang          waits without end
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  if (std::wcscmp(argv[1], L"args") == 0) {
    for (int i = 2; i < argc; ++i) {
      char buf[4096];
      const int n =
          ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof(buf), nullptr, nullptr);
      if (n <= 0) return 101;
      std::printf("[%s]\n", buf);
    }
    return 0;
  }
  if (std::wcscmp(argv[1], L"exit") == 0 && argc > 2) {
    std::fputs("out\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  }
  if (std::wcscmp(argv[1], L"flood") == 0) {
    static char block[65536];
    std::memset(block, 'x', sizeof(block));
    for (;;) std::fwrite(block, 1, sizeof(block), stdout);
  }
  if (std::wcscmp(argv[1], L"hang") == 0) {
    ::Sleep(INFINITE);
  }
  return 102;
}
