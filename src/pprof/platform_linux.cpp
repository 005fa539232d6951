/*
 * Serves the platform functions on Linux from /proc, the gperftools CPU profiler and dladdr. A
 * profile is written to a file in a fresh temporary directory, read back after the profiler stops,
 * and removed on return.
 */
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/fmt.h"
#include "base/oserror.h"
#include "pprof/platform.h"

namespace pprof {

std::vector<std::string> commandLine() {
  auto text = base::ReadFile("/proc/self/cmdline", 1 << 20);
  std::vector<std::string> args;
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Each argument ends with a NUL, so "a", NUL, "b", NUL gives two entries and no empty third;
    // an empty argument in between is kept.
    const std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

base::Result<std::string> cpuProfile(const base::Context& ctx, int seconds) {
  // The profiler is one per process.
  static std::mutex busy;
  // A second caller fails at once instead of queueing behind a profile that may run for minutes.
  std::unique_lock lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) return base::Fail(ErrProfileBusy);

  std::string dir = (std::filesystem::temp_directory_path() / "vesperlin-pprof-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    return base::Fail(base::ErrnoError("profile: temporary directory", errno));
  }
  const std::string file = dir + "/cpu.prof";
  struct cleanup {
    std::string dir;
    ~cleanup() {
      // The error_code overload reports a failed removal without throwing, which a destructor must
      // not do.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeDir{dir};

  if (!ProfilerStart(file.c_str()))
    return base::Fail(base::Error("profile: the profiler did not start"));
  (void)ctx.WaitFor(std::chrono::seconds(seconds));
  // Stopping flushes the remaining samples to the file, so it has to come before the read.
  ProfilerStop();
  auto data = base::ReadFile(file);
  if (!data) return base::Fail(base::Errorf("profile: %w", data.error()));
  return data;
}

base::Result<std::string> symbolize(const std::vector<std::uintptr_t>& addrs) {
  std::string out;
  for (std::uintptr_t a : addrs) {
    Dl_info info{};
    // dladdr can succeed with a null name when the address lies in a loaded object but matches no
    // symbol.
    if (::dladdr(reinterpret_cast<void*>(a), &info) == 0 || !info.dli_sname) continue;
    out += base::Sprintf("%#x %s\n", a, info.dli_sname);
  }
  return out;
}

}  // namespace pprof
