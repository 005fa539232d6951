/*
 * Keeps the newest records in a circular buffer and offers each new one to the subscribers. One
 * mutex covers numbering, storing and offering, so queues receive records in number order.
 */
#include <algorithm>

#include "ringlog/ringlog.h"

namespace ringlog {

std::shared_ptr<Ring> Ring::New(std::size_t size) {
  // At least one slot, since add divides by size_.
  return std::shared_ptr<Ring>(new Ring(std::max<std::size_t>(size, 1)));
}

void Ring::add(Record r) {
  std::lock_guard lock(mu_);
  r.Seq = ++seq_;
  if (buf_.size() < size_) {
    buf_.push_back(r);
  } else {
    buf_[head_] = r;
  }
  // With size 3, record 4 overwrites record 1 and head_ becomes 1, the slot of record 2, now the
  // oldest.
  head_ = (head_ + 1) % size_;
  for (auto& [id, queue] : subs_) queue.TryPut(r);
}

std::vector<Record> Ring::Since(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const std::size_t n = buf_.size();
  const std::size_t start = n == size_ ? head_ : 0;
  std::vector<Record> out;
  for (std::size_t i = 0; i < n; ++i) {
    const Record& r = buf_[(start + i) % n];
    if (r.Seq > seq) out.push_back(r);
  }
  return out;
}

Subscription Ring::Subscribe() {
  base::Queue<Record> queue(kSubscriberCapacity);
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++nextSub_;
    subs_.emplace(id, queue);
  }
  std::weak_ptr<Ring> weak = std::const_pointer_cast<Ring>(shared_from_this());
  // The weak pointer lets Cancel work after the ring is gone without keeping it alive.
  auto cancel = [weak, id, queue]() mutable {
    if (auto ring = weak.lock()) ring->unsubscribe(id);
    queue.Close();
  };
  return Subscription{std::move(queue), std::move(cancel)};
}

void Ring::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

std::uint64_t Ring::Last() const {
  std::lock_guard lock(mu_);
  return seq_;
}

}  // namespace ringlog
