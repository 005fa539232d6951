// Control requests: whatever decodes has a number and a method and encodes
// to a line that decodes to the same request; whatever fails fails with an
// error, never an exception. Parameters decode strictly or fail with the
// "invalid" code. The encoded line never holds a raw line feed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/protocol.h"
#include "ipc/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = ipc::DecodeRequest(line);
  if (!req) return 0;
  if (req->ID == 0 || req->Method.empty()) std::abort();
  std::string again = ipc::EncodeRequest(*req);
  if (again.find('\n') != std::string::npos) std::abort();
  auto back = ipc::DecodeRequest(again);
  if (!back || back->ID != req->ID) std::abort();

  auto params = ipc::DecodeParams<ipc::RulesLoadParams>(req->Params);
  if (!params && !ipc::IsCode(params.error(), ipc::code::kInvalid)) std::abort();
  (void)ipc::DecodeMessage(line);
  return 0;
}
