// A Linux process always writes its messages to its standard streams.
#include <cstdio>

#include "app/say.h"

namespace app {

namespace {

void writeStream(std::string_view text, bool isError) {
  std::FILE* f = isError ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

const sayOps& platformSayOps() {
  static const sayOps ops{
      [] { return true; },
      writeStream,
      writeStream,
  };
  return ops;
}

}  // namespace app
