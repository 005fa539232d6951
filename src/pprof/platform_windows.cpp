/*
 * Gives the profiling routes what they need from Windows: the command line as UTF-8 arguments,
 * while CPU profiles and symbol lookup fail with ErrNotAvailable.
 */
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "base/fmt.h"
#include "pprof/platform.h"

namespace pprof {

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // n counts the closing NUL, so 1 means an empty string and 0 a failed conversion; "ab" gives 3
  // and a string of 2.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!argv) return args;
  for (int i = 0; i < n; ++i) args.push_back(utf8(argv[i]));
  ::LocalFree(argv);
  return args;
}

base::Result<std::string> cpuProfile(const base::Context&, int) {
  return base::Fail(base::Errorf("profile: %w", ErrNotAvailable));
}

base::Result<std::string> symbolize(const std::vector<std::uintptr_t>&) {
  return base::Fail(base::Errorf("symbol: %w", ErrNotAvailable));
}

}  // namespace pprof
