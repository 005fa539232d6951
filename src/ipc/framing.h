// Line framing: every message is one line ending in a line feed. Lines are
// read through a 64 KiB buffer and may grow to 1,048,577 bytes counting the
// line feed; a longer one ends the connection with kMessageTooLong.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace ipc {

inline constexpr std::size_t kMaxLine = 1048577;  // including the line feed
inline constexpr std::size_t kReadBuffer = 65536;

// "message too long"
extern const base::Error kMessageTooLong;

class LineReader {
 public:
  // `c` must outlive the reader.
  explicit LineReader(net::Conn& c) : c_(c), buf_(kReadBuffer) {}

  // The next line without its trailing carriage returns and line feeds.
  // net::kEOF when the input ends between lines, net::kUnexpectedEOF when it
  // ends inside one, kMessageTooLong, or the connection's error.
  base::Result<std::string> ReadLine();

 private:
  net::Conn& c_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last read byte
};

// Writes `line` and a line feed in one write.
base::Result<void> WriteLine(net::Conn& c, std::string_view line);

}  // namespace ipc
