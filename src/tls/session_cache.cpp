/*
 * Pairs a list in order of use with a map from key to list node, both under mu_, so eviction needs
 * no scan.
 */
#include "tls/session_cache.h"

namespace tls {

std::optional<std::vector<std::uint8_t>> SessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node in place, so the iterator in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void SessionCache::Put(const std::string& key, std::vector<std::uint8_t> session) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(session);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(session));
  index_[key] = order_.begin();
  if (order_.size() > capacity_) {
    // The key is read from the node, so this comes before pop_back.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::size_t SessionCache::Len() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace tls
