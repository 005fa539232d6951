// A non-blocking socket driven as blocking calls with deadlines: each call
// tries the operation and, when it would block, waits with poll until the
// socket is ready, the deadline passes, the deadline changes or the socket is
// closed. Shared by the TCP connection and listener (and by context actions
// that move a deadline, which may outlive the connection object).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"
#include "net/conn.h"
#include "net/socket.h"
#include "netip/netip.h"

namespace net {

class PolledSocket {
 public:
  // Takes ownership of a non-blocking socket (closed also on failure).
  static base::Result<std::shared_ptr<PolledSocket>> Adopt(RawSocket s);
  ~PolledSocket();
  PolledSocket(const PolledSocket&) = delete;
  PolledSocket& operator=(const PolledSocket&) = delete;

  RawSocket Raw() const { return raw_; }

  // Connects under the write deadline.
  base::Result<void> Connect(const netip::AddrPort& to);
  // A new connected socket under the read deadline.
  base::Result<RawSocket> Accept();
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  base::Result<void> Write(std::span<const std::uint8_t> buf);
  // Ends the sending side (the peer reads the end of the stream).
  base::Result<void> ShutdownWrite();
  // Ends every blocked and later call with kClosed; the socket itself is
  // closed once no call is using it any more.
  base::Result<void> Close();

  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);

 private:
  // One direction: its callers take turns, so only one of them waits on its
  // waker at a time.
  struct Direction {
    std::mutex turn;
    std::atomic<Deadline::rep> deadline{kNoDeadline.time_since_epoch().count()};
    RawSocket waker = kInvalidSocket;
  };

  PolledSocket(RawSocket s, RawSocket rwaker, RawSocket wwaker);
  bool acquire();
  void release();
  void setDeadline(Direction& d, Deadline when);
  // Runs `attempt` until it gives a value, waiting between tries;
  // `attempt` returns nullopt when the operation would block.
  template <class T, class Attempt>
  base::Result<T> loop(Direction& d, bool writable, Attempt attempt);

  const RawSocket raw_;
  Direction read_;
  Direction write_;

  std::mutex mu_;  // guards the fields below and the lifetime of the handles
  int users_ = 0;
  bool closed_ = false;
  bool released_ = false;
};

}  // namespace net
