// Buffered reading from a connection: small reads (a byte, a varint, a line)
// come out of one buffer, so a protocol parser costs few calls into the
// connection, and bytes read ahead stay available to the next reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace net {

// "unexpected EOF": the stream ended in the middle of something.
extern const base::Error kUnexpectedEOF;
// "buffer full": a delimiter was not found within the buffer.
extern const base::Error kBufferFull;

class BufReader {
 public:
  // Reads from `rd`, which must outlive the reader, through a buffer of `size` bytes.
  explicit BufReader(Conn& rd, std::size_t size = 4096);

  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // Reads at least one byte; buffered bytes first, then at most one read of
  // the connection (straight into buf when buf is at least as large as the buffer).
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Fills buf completely: kEOF when the stream ends before the first byte,
  // kUnexpectedEOF when it ends after some.
  base::Result<void> ReadFull(std::span<std::uint8_t> buf);
  base::Result<std::uint8_t> ReadByte();
  // The bytes up to and including the next `delim`, consumed and valid until
  // the next call on this reader. Fails with kBufferFull when the buffer fills
  // up without a delimiter, and with the stream's error (kEOF included) when
  // it ends before one; either way the bytes stay buffered for Take.
  base::Result<std::span<const std::uint8_t>> ReadSlice(std::uint8_t delim);
  // Removes and returns up to n buffered bytes, valid until the next call.
  std::span<const std::uint8_t> Take(std::size_t n);

  // Bytes read from the connection and not yet consumed.
  std::size_t Buffered() const { return end_ - start_; }
  // Those bytes, left in place; valid until the next call on this reader.
  std::span<const std::uint8_t> Peek() const {
    return std::span<const std::uint8_t>(buf_.data() + start_, end_ - start_);
  }
  std::size_t Size() const { return buf_.size(); }

 private:
  // One read from the connection into the free space at the end of the buffer.
  base::Result<void> fill();

  Conn& rd_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace net
