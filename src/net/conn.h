// A byte-stream connection with deadlines: the common face of TCP and TLS
// connections, so that protocol code reads and writes with timeouts without
// knowing what lies beneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace net {

using Clock = std::chrono::steady_clock;
// Clock::time_point::max() means no deadline; a deadline in the past makes
// every blocked and future call fail at once with kTimeout.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The end of the stream: the peer closed its side cleanly.
extern const base::Error kEOF;
// A read or write passed its deadline: "i/o timeout".
extern const base::Error kTimeout;
// An operation on a connection this side has closed:
// "use of closed network connection".
extern const base::Error kClosed;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf; kEOF at the end of the stream.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of buf, or fails.
  virtual base::Result<void> Write(std::span<const std::uint8_t> buf) = 0;
  // Closes the connection; blocked calls on other threads then fail with kClosed.
  // Later calls return the first result.
  virtual base::Result<void> Close() = 0;

  // Deadlines may be changed from any thread, also while a call is blocked.
  virtual void SetDeadline(Deadline d) = 0;  // both directions
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
};

// Offered by connections that can end their sending side alone: the peer
// reads the end of the stream while this side can still read.
class HalfCloser {
 public:
  virtual base::Result<void> CloseWrite() = 0;

 protected:
  ~HalfCloser() = default;
};

}  // namespace net
