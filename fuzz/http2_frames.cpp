// Feeds arbitrary bytes to the HTTP/2 frame reader as if a peer sent them,
// in reads of varying size, and reads frames until it fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes_conn.h"
#include "http2/framer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the size of each read: 1 to 256 bytes, or all at once.
  std::size_t chunk = data[0] == 0 ? size : data[0];
  fuzzing::BytesConn conn(std::span(data + 1, size - 1), chunk);
  http2::Framer framer(conn);
  for (int i = 0; i < 100000; ++i) {
    auto f = framer.ReadFrame();
    if (!f) break;
    if ((*f)->data.size() > (*f)->length) __builtin_trap();
  }
  return 0;
}
