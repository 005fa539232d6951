// Queues capsules for a stream and writes them from a background task, so
// that packets queued while a write is in progress go out together in the
// next write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace capsule {

class Writer {
 public:
  using FlushFunc = std::function<void()>;

  // Pending bytes at which queuing waits for the stream to catch up.
  static constexpr std::size_t kMaxPending = 256 * 1024;

  // Writes to `stream`, which must outlive the writer and is closed by Close.
  // `flush`, when given, is called after every successful write. Starts the
  // background task.
  explicit Writer(net::Conn& stream, FlushFunc flush = nullptr);
  // Closes the writer (and so the stream) if that has not happened.
  ~Writer();

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a DATAGRAM capsule with `packet` (copied before returning). Waits
  // while kMaxPending or more bytes are queued. Fails with net::kClosed after
  // Close, and with the first write error once a write has failed.
  base::Result<void> WriteDatagram(std::span<const std::uint8_t> packet);

  // Stops the writer, closes the stream (which unblocks a write in progress),
  // waits for the background task and returns the stream's close result;
  // capsules still queued are dropped. Later calls return the first result.
  base::Result<void> Close();

 private:
  void run();

  net::Conn& stream_;
  FlushFunc flush_;

  std::mutex mu_;
  std::condition_variable space_;  // pending_ shrank, or an error, or closed
  std::condition_variable kick_;   // pending_ has bytes, or closed
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> spare_;  // the storage of the last batch, for reuse
  std::optional<base::Error> err_;
  bool closed_ = false;
  bool kicked_ = false;

  std::once_flag closeOnce_;
  base::Result<void> closeResult_;
  std::thread task_;  // last: starts once everything above exists
};

}  // namespace capsule
