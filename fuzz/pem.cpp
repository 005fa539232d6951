// Loading trusted roots from arbitrary PEM text (a CA file) and DER bytes
// (CAData): damaged blocks are skipped or refused, never a crash, and no
// more certificates are counted than blocks were given.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tls/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto creds = tls::Credentials::New();
  if (!creds) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto added = (*creds)->AddRootsPEM(text);
  if (!added || *added < 0) std::abort();
  std::size_t blocks = 0;
  for (std::size_t pos = 0; (pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != text.npos;
       ++pos) {
    ++blocks;
  }
  if (std::size_t(*added) > blocks) std::abort();
  (void)(*creds)->AddRootDER(std::span(data, size));
  return 0;
}
