// Tunnel files: any bytes either parse into a valid record whose canonical
// text parses back to the same record, or fail with a line-numbered error.
#include "conf/conf.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = conf::Parse(text);
  if (!c) {
    if (c.error().As<conf::lineError>() == nullptr) std::abort();
    return 0;
  }
  if (!c->Validate()) std::abort();
  auto again = conf::Parse(c->Text());
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
