// A service's command line as the service manager hands it back: splitting
// never fails for a bounded line except on its limits, every word list
// printed by base::JoinCommandLine splits back to itself, and the options an update
// keeps are words of the line.
#include "winsvc/cmdline.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline.h"
#include "winsvc/winsvc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto words = winsvc::SplitCommandLine(text);
  if (!words) {
    if (size <= winsvc::kMaxCommandLine && words.error().Message() != "more than 256 words") {
      std::abort();
    }
    return 0;
  }
  if (words->size() > winsvc::kMaxWords) std::abort();
  if (words->empty()) return 0;

  // Any words after a plain program name survive quoting and splitting.
  std::vector<std::string> again = *words;
  again[0] = "vesperlin.exe";
  auto back = winsvc::SplitCommandLine(base::JoinCommandLine(again));
  if (!back || *back != again) std::abort();

  // What an update keeps comes from the words themselves.
  const winsvc::Options kept =
      winsvc::keptOptions(std::vector<std::string>(words->begin() + 1, words->end()));
  for (const std::string* v : {&kept.Dir, &kept.Pipe, &kept.Pprof}) {
    if (!v->empty() && std::find(words->begin(), words->end(), *v) == words->end()) std::abort();
  }
  if (!kept.Role.empty()) std::abort();
  return 0;
}
