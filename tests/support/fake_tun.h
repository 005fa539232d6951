// An in-memory TUN device for tests and benchmarks. Packets the test pushes
// are what reads return, packets written are kept for the test to look at,
// and closing the device ends blocked reads with the real device's closed
// error. Every wait is bounded; everything is safe to use from the test while
// the code under test runs its own threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "tun/tun.h"

namespace testtun {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Packets waiting to be read, and the packets written.
class PacketQueue {
 public:
  void Push(Bytes p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Blocks until a packet or the end; the end wins only once nothing waits.
  base::Result<std::size_t> Pop(std::span<std::uint8_t> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !in_.empty() || end_; });
    if (in_.empty()) return base::Fail(*end_);
    Bytes p = std::move(in_.front());
    in_.pop_front();
    const std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  void End(base::Error err) {
    std::lock_guard lock(mu_);
    if (!end_) end_ = std::move(err);
    cv_.notify_all();
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return end_.has_value();
  }
  // Whether a pushed packet waits to be read.
  bool Waiting() {
    std::lock_guard lock(mu_);
    return !in_.empty();
  }
  void Record(std::span<const std::uint8_t> p) {
    std::lock_guard lock(mu_);
    out_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
  }
  // The recorded packets once there are at least n (or what there is after 10 s).
  std::vector<Bytes> WaitRecorded(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return out_.size() >= n; });
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  std::vector<Bytes> out_;
  std::optional<base::Error> end_;
};

class Device final : public tun::Device {
 public:
  // Makes the packets reads return in place of the queue.
  using Source = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;

  explicit Device(std::string name) : name_(std::move(name)) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (source) return source(buf);
    auto n = q.Pop(buf);
    if (!n) {
      if (lingerAfterClose > 0ms) std::this_thread::sleep_for(lingerAfterClose);
      readsEnded++;
    }
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    if (q.Ended()) return base::Fail(net::kClosed);
    if (writeError) return base::Fail(*writeError);
    if (keepWrites) q.Record(p);
    return p.size();
  }
  // A writer that holds every packet back until Flush, then writes them
  // one by one with Write and notes how many that flush carried. Without
  // keepWrites it only counts them, allocating nothing (for benchmarks).
  std::unique_ptr<tun::Writer> NewWriter() override { return std::make_unique<writer>(*this); }
  std::string Name() override { return name_; }
  base::Result<void> Close() override {
    closes++;
    q.End(net::kClosed);
    if (closeError) return base::Fail(*closeError);
    return base::Ok();
  }

  // Set before the device is used.
  Source source;                          // none: reads take the pushed packets
  bool keepWrites = true;                 // false: writes are only counted as done
  std::optional<base::Error> writeError;  // every write fails with it
  std::optional<base::Error> closeError;  // Close fails with it (and still closes)
  // A closed device's reads fail only after this long, like a reader slow
  // to notice.
  std::chrono::milliseconds lingerAfterClose{0};

  PacketQueue q;  // Push: packets from the system; WaitRecorded: packets written
  std::atomic<int> closes{0};
  std::atomic<int> readsEnded{0};  // reads that failed because the device closed

  // The packets each writer's flush carried, in order, once there are at
  // least n flushes (or what there is after 10 s).
  std::vector<std::size_t> WaitFlushes(std::size_t n) {
    std::unique_lock lock(flushMu_);
    flushCV_.wait_for(lock, 10s, [&] { return flushes_.size() >= n; });
    return flushes_;
  }

 private:
  class writer final : public tun::Writer {
   public:
    explicit writer(Device& d) : d_(d) {}
    std::size_t Add(std::span<const std::uint8_t> p) override {
      if (d_.keepWrites) held_.emplace_back(p.begin(), p.end());
      ++count_;
      return 0;
    }
    std::size_t Flush() override {
      if (count_ == 0) return 0;
      std::size_t lost = 0;
      if (!d_.keepWrites) {
        for (std::size_t i = 0; i < count_; ++i) lost += d_.Write({}) ? 0 : 1;
        count_ = 0;
        return lost;
      }
      for (const auto& p : held_) lost += d_.Write(p) ? 0 : 1;
      {
        std::lock_guard lock(d_.flushMu_);
        d_.flushes_.push_back(count_);
      }
      d_.flushCV_.notify_all();
      held_.clear();
      count_ = 0;
      return lost;
    }

   private:
    Device& d_;
    std::vector<Bytes> held_;
    std::size_t count_ = 0;
  };

  std::string name_;
  std::mutex flushMu_;
  std::condition_variable flushCV_;
  std::vector<std::size_t> flushes_;
};

}  // namespace testtun
