// The secret a TLS server encrypts its session tickets with, so clients can
// resume their sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace tls {

class TicketKey {
 public:
  // A fresh random key.
  static base::Result<std::shared_ptr<const TicketKey>> Generate();
  ~TicketKey();
  TicketKey(const TicketKey&) = delete;
  TicketKey& operator=(const TicketKey&) = delete;

  std::span<const std::uint8_t> Bytes() const { return key_; }

 private:
  explicit TicketKey(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
  std::vector<std::uint8_t> key_;
};

}  // namespace tls
