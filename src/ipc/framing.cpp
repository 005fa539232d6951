/*
 * Splits the connection's byte stream into lines and writes lines out. ReadLine gathers a line
 * across as many reads as it takes, and bytes after the line feed stay in the buffer for the next
 * call.
 */
#include "ipc/framing.h"

#include <cstring>
#include <vector>

#include "net/bufreader.h"

namespace ipc {

const base::Error kMessageTooLong("message too long");

base::Result<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    const auto* first = buf_.data() + start_;
    if (const void* lf = std::memchr(first, '\n', end_ - start_)) {
      std::size_t n = static_cast<const std::uint8_t*>(lf) - first + 1;
      // Checked before appending, with n counting the line feed: 1,048,576 bytes of text and the
      // line feed just fit.
      if (line.size() + n > kMaxLine) return base::Fail(kMessageTooLong);
      line.append(reinterpret_cast<const char*>(first), n);
      start_ += n;
      break;
    }
    line.append(reinterpret_cast<const char*>(first), end_ - start_);
    // The buffered bytes are all in line now, so the next read may overwrite the buffer from its
    // start.
    start_ = end_ = 0;
    // Without its line feed the line already fills the limit.
    if (line.size() >= kMaxLine) return base::Fail(kMessageTooLong);
    auto n = c_.Read(buf_);
    if (!n) {
      if (!n.error().Is(net::kEOF)) return base::Fail(n.error());
      // Bytes already gathered mean the input ended inside a line.
      return base::Fail(line.empty() ? net::kEOF : net::kUnexpectedEOF);
    }
    end_ = *n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

base::Result<void> WriteLine(net::Conn& c, std::string_view line) {
  std::vector<std::uint8_t> buf(line.begin(), line.end());
  buf.push_back('\n');
  return c.Write(buf);
}

}  // namespace ipc
