// A value the packet tasks read for every packet but that changes rarely:
// replaced under a lock, read without one. Each reading task keeps a View,
// which holds the value it last took and takes the new one only after a
// replacement; a value stays alive while a View still holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace engine {

template <class T>
class Published {
 public:
  void Store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    gen_.fetch_add(1, std::memory_order_release);
  }
  // Replaces the value with none and returns the old one.
  std::shared_ptr<const T> Take() {
    std::lock_guard lock(mu_);
    auto old = std::move(value_);
    value_.reset();
    gen_.fetch_add(1, std::memory_order_release);
    return old;
  }
  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  class View {
   public:
    explicit View(const Published& p) : p_(&p) {}
    // The current value, or null; one atomic load unless it was replaced.
    const T* Get() {
      const auto g = p_->gen_.load(std::memory_order_acquire);
      if (g != gen_) {
        held_ = p_->Load();
        gen_ = g;
      }
      return held_.get();
    }

   private:
    const Published* p_;
    std::uint64_t gen_ = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<const T> held_;
  };

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> gen_{0};
};

}  // namespace engine
