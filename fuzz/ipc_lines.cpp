// Line framing: lines come out without line ends, never longer than the
// limit, and the reader ends on every input (end of input, too long).
#include <cstdint>
#include <cstdlib>

#include "bytes_conn.h"
#include "ipc/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read hands out.
  fuzzing::BytesConn conn({data + 1, size - 1}, 1 + data[0] % 64);
  ipc::LineReader rd(conn);
  std::size_t total = 0;
  for (;;) {
    auto line = rd.ReadLine();
    if (!line) break;
    if (line->size() >= ipc::kMaxLine) std::abort();
    if (!line->empty() && (line->back() == '\n' || line->back() == '\r')) std::abort();
    total += line->size() + 1;
    if (total > size) std::abort();
  }
  return 0;
}
