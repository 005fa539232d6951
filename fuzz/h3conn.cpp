// The HTTP/3 client and its CONNECT-IP tunnel on a scripted server: the input
// is a list of events from the server (data on its control, QPACK and other
// unidirectional streams and on the request stream, stream resets, stop
// sendings and datagrams), played over a QUIC connection without a network.
// The tunnel's request must end cleanly; an accepted tunnel must hand out
// its packets and settings until the server has gone.
//
// Each event: one byte of kind (low two bits) and fin flag (bit 2), one byte
// choosing the stream, then for data and datagrams a two-byte length and the
// bytes, for resets and stop sendings a two-byte error code.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "connectip/conn.h"
#include "support/scripted_quic.h"

namespace {

// The streams events go to: the request, the server's unidirectional streams,
// a server-initiated bidirectional one, and this side's control and QPACK
// streams (for stop sendings).
constexpr std::int64_t kStreams[] = {0, 3, 7, 11, 15, 1, 2, 6, 10};

std::uint16_t take16(std::span<const std::uint8_t>& in) {
  std::uint16_t v = 0;
  for (int i = 0; i < 2 && !in.empty(); ++i) {
    v = std::uint16_t(v << 8 | in[0]);
    in = in.subspan(1);
  }
  return v;
}

std::vector<testquic::Event> script(std::span<const std::uint8_t> in) {
  std::vector<testquic::Event> out;
  while (in.size() >= 2) {
    const std::uint8_t kind = in[0];
    const std::int64_t stream = kStreams[in[1] % std::size(kStreams)];
    in = in.subspan(2);
    switch (kind & 0x3) {
      case 0:
      case 3: {
        const std::size_t n = std::min<std::size_t>(take16(in), in.size());
        testquic::Bytes b(in.begin(), in.begin() + std::ptrdiff_t(n));
        in = in.subspan(n);
        out.push_back((kind & 0x3) == 0 ? testquic::Data(stream, std::move(b), kind & 0x4)
                                        : testquic::Datagram(std::move(b)));
        break;
      }
      case 1:
        out.push_back(testquic::Reset(stream, take16(in)));
        break;
      case 2:
        out.push_back(testquic::StopSending(stream, take16(in)));
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto qc = std::make_shared<testquic::ScriptedConn>(script({data, size}));
  // The script plays as the client acts, so nothing is left to wait for:
  // an ended context makes every wait of the request look once and go on.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto c = connectip::Conn::Dial(ctx, qc, "vpn.example", "/.well-known/masque/ip/*/*/", {});
  if (!c) {
    if (!qc->Done().IsClosed()) std::abort();  // a failed request closes the connection
    return 0;
  }
  qc->End();
  std::uint8_t buf[1500];
  // Every datagram is read at most once, so the input bounds the loop.
  for (std::size_t reads = 0; reads <= size; ++reads) {
    if (!(*c)->ReadPacket(buf)) break;
  }
  (void)(*c)->LocalPrefixes();
  (void)(*c)->Routes();
  (void)(*c)->DNS();
  if (!(*c)->Ended().IsClosed()) std::abort();
  return 0;
}
