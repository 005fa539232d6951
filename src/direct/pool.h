// Receive buffers of UDP flows, reused across flows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace direct {

class bufferPool {
 public:
  // A buffer of exactly `size` bytes; one of another size in the pool is
  // not used.
  std::vector<std::uint8_t> get(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      while (!free_.empty()) {
        std::vector<std::uint8_t> b = std::move(free_.back());
        free_.pop_back();
        if (b.size() == size) return b;
      }
    }
    return std::vector<std::uint8_t>(size);
  }

  void put(std::vector<std::uint8_t> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace direct
