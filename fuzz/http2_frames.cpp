// Feeds arbitrary bytes to the HTTP/2 frame reader as if a peer sent them,
// in reads of varying size, and reads frames until it fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "http2/framer.h"
#include "net/conn.h"

namespace {

class BytesConn : public net::Conn {
 public:
  BytesConn(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (data_.empty()) return base::Fail(net::kEOF);
    std::size_t n = std::min({buf.size(), data_.size(), chunk_});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }
  base::Result<void> Write(std::span<const std::uint8_t>) override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  void SetDeadline(net::Deadline) override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the size of each read: 1 to 256 bytes, or all at once.
  std::size_t chunk = data[0] == 0 ? size : data[0];
  BytesConn conn(std::span(data + 1, size - 1), chunk);
  http2::Framer framer(conn);
  for (int i = 0; i < 100000; ++i) {
    auto f = framer.ReadFrame();
    if (!f) break;
    if ((*f)->data.size() > (*f)->length) __builtin_trap();
  }
  return 0;
}
