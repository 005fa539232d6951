// The HTTP/1.1 response header reader on arbitrary bytes: it must fail or
// succeed cleanly, stay within its bound, and never consume bytes after the
// header.
#include "client/h1_response.h"

#include <cstdint>
#include <cstdlib>
#include <span>

#include "bytes_conn.h"
#include "net/bufreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  fuzzing::BytesConn conn(in, 1 + data[0] % 128);
  net::BufReader r(conn, 4096);
  auto resp = client::readResponseHeader(r);
  if (!resp) return 0;
  if (resp->status < 100 || resp->status > 999) std::abort();
  // What is left unread starts right after the empty line that ended the header.
  std::size_t consumed = in.size();
  for (;;) {
    auto b = r.ReadByte();
    if (!b) break;
    --consumed;
  }
  if (consumed > client::kMaxResponseHeader || consumed < 2 || in[consumed - 1] != '\n')
    std::abort();
  (void)resp->header.String();
  return 0;
}
