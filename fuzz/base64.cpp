// The strict base64 decoder on arbitrary text: it never crashes, rejects with
// its one message, and what it accepts has the encoder's length and decodes
// back from the encoder's output to the same bytes.
#include "base/base64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::Base64Decode(text);
  if (!decoded) {
    if (!decoded.error().Message().starts_with("illegal base64 data at input byte ")) std::abort();
    return 0;
  }
  const std::string again = base::Base64Encode(*decoded);
  if (again.size() != text.size()) std::abort();
  auto back = base::Base64Decode(again);
  if (!back || *back != *decoded) std::abort();
  // Only the filler bits of the last quantum may differ from the input.
  if (again.substr(0, again.size() >= 4 ? again.size() - 4 : 0) !=
      text.substr(0, text.size() >= 4 ? text.size() - 4 : 0)) {
    std::abort();
  }
  return 0;
}
