// The service's events and results as the app reads them: any JSON either
// decodes or fails with an error, and a decoded status written again reads
// back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = ipc::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  if (auto s = ipc::DecodeStatus(*j)) {
    auto again = ipc::DecodeStatus(ipc::Json(*s));
    if (!again || !(again->Engine == s->Engine) || again->Active.size() != s->Active.size()) {
      std::abort();
    }
  }
  (void)ipc::DecodeStats(*j);
  (void)ipc::DecodeTunnels(*j);
  (void)ipc::DecodeHello(*j);
  (void)ipc::DecodeGet(*j);
  (void)ipc::DecodeRules(*j);
  (void)ipc::DecodeRulesPut(*j);
  (void)ipc::DecodeRulesLoad(*j);
  return 0;
}
