// ServerHost on arbitrary text: a host it accepts is never empty and holds
// no byte that could break a request line or a header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "endpoint/server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto host = endpoint::ServerHost(url);
  if (!host) return 0;
  if (host->empty()) std::abort();
  for (unsigned char c : *host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#') std::abort();
  }
  return 0;
}
