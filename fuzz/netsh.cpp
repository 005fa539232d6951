// The netsh side of applying DNS on arbitrary bytes: a listing gives at most
// the cap of distinct addresses; the input taken as a template is either
// refused or passed as an argument with no byte that could end it, quote it
// or reach a shell, so that its command line needs no quoting.
#include "sysdns/netsh.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto listed = sysdns::ListedServers(in);
  if (listed.size() > sysdns::kMaxListedServers) std::abort();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!listed[i].IsValid()) std::abort();
    if (std::find(listed.begin() + static_cast<std::ptrdiff_t>(i) + 1, listed.end(), listed[i]) !=
        listed.end()) {
      std::abort();
    }
  }
  auto cmd = sysdns::AddTemplateCommand(*netip::Addr::Parse("192.0.2.1"), in);
  if (cmd) {
    for (unsigned char c : (*cmd)[5]) {
      if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '&' || c == '|' || c == '<' ||
          c == '>' || c == '^') {
        std::abort();
      }
    }
    if (base::JoinCommandLine(*cmd).find('"') != std::string::npos) std::abort();
  }
  return 0;
}
