// The HTTP/2 client on a scripted server: the input is everything the server
// sends, handed out a few bytes at a time. The handshake must end cleanly,
// and a tunnel it accepts must read until the bytes run out.
#include "client/h2conn.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "bytes_conn.h"
#include "client/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  client::h2Conn c(std::make_unique<fuzzing::BytesConn>(in, 1 + data[0] % 64));
  const client::tunnelRequest req{"https://vpn.example/", "vpn.example", "alice", "secret"};
  auto status = c.handshake(req);
  if (!status) return 0;
  if (*status != 200) std::abort();
  std::uint8_t buf[1500];
  // Each read takes at least one frame, so the bytes bound the loop.
  for (std::size_t reads = 0; reads <= in.size(); ++reads) {
    if (!c.Read(buf)) return 0;
  }
  std::abort();
}
