// A bounded store of TLS session resumption data, keyed by server name; the
// least recently used entry goes first. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tls {

class SessionCache {
 public:
  explicit SessionCache(std::size_t capacity) : capacity_(capacity) {}

  // A copy of the session stored under key, which becomes the most recent.
  std::optional<std::vector<std::uint8_t>> Get(const std::string& key);
  // Stores the session under key, replacing an older one; past the capacity
  // the least recently used entry is dropped.
  void Put(const std::string& key, std::vector<std::uint8_t> session);
  std::size_t Len() const;

 private:
  using Entry = std::pair<std::string, std::vector<std::uint8_t>>;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace tls
