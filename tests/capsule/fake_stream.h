// A net::Conn for writer tests: records every write, can hold writes at a
// gate and can fail them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace capsule {

// A stream that records every write, can hold writes at a gate, and can be
// told to fail them. Close unblocks a held write with kClosed.
class FakeStream final : public net::Conn {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override { return base::Fail(net::kEOF); }
  base::Result<void> Write(std::span<const std::uint8_t> b) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_ || closed_; });
    if (closed_) return base::Fail(net::kClosed);
    if (failWith_) return base::Fail(*failWith_);
    total_ += b.size();
    if (record_) writes_.emplace_back(b.begin(), b.end());
    cv_.notify_all();
    return base::Ok();
  }
  base::Result<void> Close() override {
    std::lock_guard lk(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return base::Fail(closeError_);
  }
  void SetDeadline(net::Deadline) override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

  void Hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void FailWith(base::Error e) {
    std::lock_guard lk(mu_);
    failWith_ = e;
  }
  // Waits until `n` writes have started.
  void WaitEntered(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  // Waits until `n` bytes have been written.
  void WaitBytes(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return total_ >= n; });
  }
  std::vector<std::vector<std::uint8_t>> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

  // Counts written bytes without keeping them (so writes allocate nothing).
  void StopRecording() {
    std::lock_guard lk(mu_);
    record_ = false;
  }

  const base::Error closeError_{"close result"};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool closed_ = false;
  int entered_ = 0;
  int closes_ = 0;
  bool record_ = true;
  std::size_t total_ = 0;
  std::optional<base::Error> failWith_;
  std::vector<std::vector<std::uint8_t>> writes_;
};

}  // namespace capsule
