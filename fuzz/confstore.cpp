// The store's readers of its own files, which a local administrator can
// change by hand: the first byte picks the reader (.autoconnect,
// settings.json, a sealed tunnel file's envelope), the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/strings.h"
#include "conf/conf.h"
#include "confstore/decode.h"
#include "confstore/sealer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto names = confstore::parseAutoconnect(text);
      if (!names) return 0;
      std::set<std::string> seen;
      for (const auto& n : *names) {
        if (!conf::ValidName(n) || !seen.insert(n).second) std::abort();
      }
      auto again = confstore::parseAutoconnect(base::Join(*names, "\n") + "\n");
      if (!again || *again != *names) std::abort();
      return 0;
    }
    case 1:
      (void)confstore::decodeSettings(text);
      return 0;
    default: {
      confstore::SealingKey key;
      key.fill(0x5a);
      auto sealer = confstore::KeySealer(key);
      (void)sealer->Unseal(text);
      auto sealed = sealer->Seal(text);
      if (!sealed) std::abort();
      auto opened = sealer->Unseal(*sealed);
      if (!opened || *opened != text) std::abort();
      return 0;
    }
  }
}
