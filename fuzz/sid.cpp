// SIDs as the registry and callers give them: whatever parses is canonical
// (a fixed point of parsing, equal to the input ignoring case) and can only
// make a well-formed descriptor entry; the admitted-users list keeps exactly
// the entries that parse.
#include "ipc/sid.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "ipc/access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sid = ipc::ParseSID(text);
  if (sid) {
    if (!base::EqualFoldASCII(*sid, text)) std::abort();
    auto again = ipc::ParseSID(*sid);
    if (!again || *again != *sid) std::abort();
    if (sid->find_first_not_of("S-0123456789xABCDEF") != std::string::npos) std::abort();
    auto sddl = ipc::PipeSDDL({*sid});
    if (!sddl || !sddl->ends_with("(A;;GRGW;;;" + *sid + ")")) std::abort();
  } else if (!sid.error().Message().starts_with("SID ")) {
    std::abort();
  }
  // The same bytes as a list value: one entry per line.
  std::vector<std::string> entries;
  for (auto line : base::Split(text, '\n')) entries.emplace_back(line);
  std::size_t parsed = 0;
  for (const auto& e : entries) parsed += ipc::ParseSID(e) ? 1 : 0;
  if (ipc::ParseUsers(entries).size() != parsed) std::abort();
  return 0;
}
