/*
 * Implements a pair of connections in memory. Both ends share one block of state under one mutex:
 * a ring buffer per direction, and a closed flag and deadlines per end. A blocking call loops: it
 * checks the flags and its deadline, moves what bytes it can, and otherwise sleeps on the shared
 * condition variable until something changes.
 */
#include "net/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace net {

const base::Error kBrokenPipe("broken pipe");

namespace {

// One direction of the pipe: a ring buffer of bytes.
struct Direction {
  explicit Direction(std::size_t capacity) : ring(capacity) {}

  std::size_t Free() const { return ring.size() - used; }

  // Copies in as many bytes as fit and returns that count, in at most two pieces. With 8 slots,
  // head 6 and used 1, five bytes go to slot 7 and then to slots 0 to 3.
  std::size_t Put(const std::uint8_t* p, std::size_t n) {
    n = std::min(n, Free());
    for (std::size_t done = 0; done < n;) {
      std::size_t at = (head + used) % ring.size();
      std::size_t chunk = std::min(n - done, ring.size() - at);
      std::memcpy(ring.data() + at, p + done, chunk);
      used += chunk;
      done += chunk;
    }
    return n;
  }

  // Removes the oldest bytes, again in at most two pieces. With 8 slots, head 6 and used 5, it
  // takes slots 6 and 7, then 0 to 2, and leaves head at 3.
  std::size_t Get(std::uint8_t* p, std::size_t n) {
    n = std::min(n, used);
    for (std::size_t done = 0; done < n;) {
      std::size_t chunk = std::min(n - done, ring.size() - head);
      std::memcpy(p + done, ring.data() + head, chunk);
      head = (head + chunk) % ring.size();
      used -= chunk;
      done += chunk;
    }
    return n;
  }

  std::vector<std::uint8_t> ring;
  std::size_t head = 0;
  // Kept beside head because a full ring and an empty one would otherwise look the same.
  std::size_t used = 0;
};

struct Shared {
  explicit Shared(std::size_t capacity) : dir{Direction(capacity), Direction(capacity)} {}

  std::mutex mu;
  std::condition_variable changed;  // data, space, a close or a new deadline
  Direction dir[2];                 // dir[i] carries what end i writes
  bool closed[2] = {false, false};
  Deadline readDeadline[2] = {kNoDeadline, kNoDeadline};
  Deadline writeDeadline[2] = {kNoDeadline, kNoDeadline};
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), me_(side), peer_(1 - side) {}
  // Closing here lets the other end see the end of the stream instead of waiting on an end that is
  // gone.
  ~PipeEnd() override { (void)Close(); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    Direction& in = s_->dir[peer_];
    for (;;) {
      // This end's own close and deadline come first, so they fail the call even when bytes are
      // waiting.
      if (s_->closed[me_]) return base::Fail(kClosed);
      if (Clock::now() >= s_->readDeadline[me_]) return base::Fail(kTimeout);
      if (buf.empty()) return 0;
      if (in.used > 0) {
        std::size_t n = in.Get(buf.data(), buf.size());
        // Readers and writers of both ends sleep on the same variable; waking just one could pick
        // a caller that cannot proceed.
        s_->changed.notify_all();
        return n;
      }
      // Looked at only once the ring is empty, so bytes written before the close are still
      // delivered.
      if (s_->closed[peer_]) return base::Fail(kEOF);
      waitChange(lk, s_->readDeadline[me_]);
    }
  }

  base::Result<void> Write(std::span<const std::uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    Direction& out = s_->dir[me_];
    std::size_t done = 0;
    for (;;) {
      if (s_->closed[me_]) return base::Fail(kClosed);
      if (Clock::now() >= s_->writeDeadline[me_]) return base::Fail(kTimeout);
      if (s_->closed[peer_]) return base::Fail(kBrokenPipe);
      // Comes after the checks above, so even an empty write reports a closed end or a passed
      // deadline.
      if (done == buf.size()) return base::Ok();
      if (out.Free() > 0) {
        // A write larger than the free space goes in pieces: 10 bytes through a capacity of 4 need
        // at least three rounds.
        done += out.Put(buf.data() + done, buf.size() - done);
        s_->changed.notify_all();
        continue;
      }
      waitChange(lk, s_->writeDeadline[me_]);
    }
  }

  base::Result<void> Close() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed[me_]) return base::Ok();
    s_->closed[me_] = true;
    s_->changed.notify_all();
    return base::Ok();
  }

  void SetDeadline(Deadline d) override {
    std::lock_guard lk(s_->mu);
    s_->readDeadline[me_] = s_->writeDeadline[me_] = d;
    s_->changed.notify_all();
  }
  void SetReadDeadline(Deadline d) override {
    std::lock_guard lk(s_->mu);
    s_->readDeadline[me_] = d;
    s_->changed.notify_all();
  }
  void SetWriteDeadline(Deadline d) override {
    std::lock_guard lk(s_->mu);
    s_->writeDeadline[me_] = d;
    s_->changed.notify_all();
  }

 private:
  // May return early or for an unrelated change, so callers check everything again. They also pass
  // the deadline afresh each round, which is how a changed one takes effect.
  void waitChange(std::unique_lock<std::mutex>& lk, Deadline d) {
    if (d == kNoDeadline) {
      s_->changed.wait(lk);
    } else {
      s_->changed.wait_until(lk, d);
    }
  }

  std::shared_ptr<Shared> s_;
  int me_;
  int peer_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(std::size_t capacity) {
  // A capacity of 0 becomes 1, since a writer would never find room in an empty ring.
  auto s = std::make_shared<Shared>(std::max<std::size_t>(capacity, 1));
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace net
