/*
 * Puts a fixed-size buffer in front of a connection's reads. Unread bytes lie in buf_ from start_
 * up to end_: the reading methods advance start_, and fill appends after end_. ReadSlice and Take
 * return views into buf_ without copying, so a view holds only until a later call refills the
 * buffer.
 */
#include "net/bufreader.h"

#include <algorithm>
#include <cstring>

namespace net {

const base::Error kUnexpectedEOF("unexpected EOF");
const base::Error kBufferFull("buffer full");

BufReader::BufReader(Conn& rd, std::size_t size) : rd_(rd), buf_(std::max<std::size_t>(size, 16)) {}

base::Result<void> BufReader::fill() {
  // Moves the unread bytes to the front to make room; the ranges may overlap, hence memmove.
  // Positions 4 and 10 become 0 and 6.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = rd_.Read(std::span(buf_).subspan(end_));
  if (!n) return base::Fail(n.error());
  end_ += *n;
  return base::Ok();
}

base::Result<std::size_t> BufReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (Buffered() == 0) {
    // A large request skips the buffer and saves a copy. This is right only while nothing is
    // buffered, or bytes would come out of order.
    if (buf.size() >= buf_.size()) return rd_.Read(buf);
    start_ = end_ = 0;
    if (auto r = fill(); !r) return base::Fail(r.error());
  }
  std::size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

base::Result<void> BufReader::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = Read(buf.subspan(done));
    if (!n) {
      // An end before the first byte stays kEOF; after 5 of 8 bytes it becomes kUnexpectedEOF, so
      // callers can tell a finished stream from a cut one.
      if (n.error().SameAs(kEOF) && done > 0) return base::Fail(kUnexpectedEOF);
      return base::Fail(n.error());
    }
    done += *n;
  }
  return base::Ok();
}

base::Result<std::uint8_t> BufReader::ReadByte() {
  if (Buffered() == 0) {
    start_ = end_ = 0;
    if (auto r = fill(); !r) return base::Fail(r.error());
  }
  return buf_[start_++];
}

base::Result<std::span<const std::uint8_t>> BufReader::ReadSlice(std::uint8_t delim) {
  std::size_t searched = 0;  // bytes after start_ known to hold no delimiter
  for (;;) {
    const std::uint8_t* first = buf_.data() + start_;
    if (const void* hit = std::memchr(first + searched, delim, Buffered() - searched)) {
      std::size_t n = static_cast<const std::uint8_t*>(hit) - first + 1;
      start_ += n;
      return std::span<const std::uint8_t>(first, n);
    }
    // Counted from start_, so it still holds after fill has moved the bytes.
    searched = Buffered();
    // Nothing is consumed here: the bytes stay buffered and Take can still fetch them.
    if (searched == buf_.size()) return base::Fail(kBufferFull);
    if (auto r = fill(); !r) return base::Fail(r.error());
  }
}

std::span<const std::uint8_t> BufReader::Take(std::size_t n) {
  n = std::min(n, Buffered());
  std::span<const std::uint8_t> out(buf_.data() + start_, n);
  start_ += n;
  return out;
}

}  // namespace net
