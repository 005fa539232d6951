// Certificate files: any bytes either give certificates that each parse on
// their own, or fail with an error; never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conf/x509.h"
#include "importer/importer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto certs = importer::ParseCerts(text);
  if (!certs) return 0;
  if (certs->empty()) std::abort();
  for (const auto& der : *certs) {
    if (!conf::checkCertificateDER(der)) std::abort();
  }
  return 0;
}
