/*
 * Callers append encoded capsules to pending_ under mu_, and one background thread takes the whole
 * buffer and writes it with the lock released, so queuing continues during a slow write. A failed
 * write leaves err_ set, which ends the thread and fails later calls.
 */
#include "capsule/writer.h"

#include "capsule/capsule.h"

namespace capsule {

Writer::Writer(net::Conn& stream, FlushFunc flush)
    : stream_(stream), flush_(std::move(flush)), task_([this] { run(); }) {}

Writer::~Writer() {
  (void)Close();
}

base::Result<void> Writer::WriteDatagram(std::span<const std::uint8_t> packet) {
  std::unique_lock lk(mu_);
  // Tested before appending, so the queue may pass the limit by one capsule: at 262143 bytes a
  // packet is still accepted.
  space_.wait(lk, [&] { return err_ || closed_ || pending_.size() < kMaxPending; });
  if (closed_) return base::Fail(net::kClosed);
  if (err_) return base::Fail(*err_);
  AppendDatagram(pending_, packet);
  if (!kicked_) {
    kicked_ = true;
    kick_.notify_one();
  }
  return base::Ok();
}

void Writer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    kick_.wait(lk, [&] { return kicked_ || closed_; });
    kicked_ = false;
    for (;;) {
      if (closed_ || err_) return;
      if (pending_.empty()) break;
      std::vector<std::uint8_t> batch = std::move(pending_);
      pending_ = std::move(spare_);
      pending_.clear();
      lk.unlock();

      auto written = stream_.Write(batch);
      if (written && flush_) flush_();

      lk.lock();
      batch.clear();
      spare_ = std::move(batch);
      if (!written && !err_) err_ = written.error();
      space_.notify_all();
    }
  }
}

base::Result<void> Writer::Close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      kick_.notify_all();
      space_.notify_all();
    }
    closeResult_ = stream_.Close();
    // Joined without holding mu_, which run() needs to see closed_.
    if (task_.joinable()) task_.join();
  });
  return closeResult_;
}

}  // namespace capsule
