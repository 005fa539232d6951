// A net::Conn over fixed bytes for fuzz targets: reads hand the bytes out a
// few at a time, like a network stream, then kEOF; writes are discarded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/conn.h"

namespace fuzzing {

class BytesConn final : public net::Conn {
 public:
  BytesConn(std::span<const std::uint8_t> b, std::size_t chunk) : b_(b), chunk_(chunk) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (b_.empty()) return base::Fail(net::kEOF);
    std::size_t n = std::min({buf.size(), b_.size(), chunk_});
    std::memcpy(buf.data(), b_.data(), n);
    b_ = b_.subspan(n);
    return n;
  }
  base::Result<void> Write(std::span<const std::uint8_t>) override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  void SetDeadline(net::Deadline) override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

  // How often Read was called.
  std::size_t Reads() const { return reads_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t chunk_;
  std::size_t reads_ = 0;
};

}  // namespace fuzzing
