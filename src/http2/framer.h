// Reads and writes HTTP/2 frames on a connection.
//
// Reading is strict: a frame longer than the advertised maximum, a malformed
// fixed-size frame, a bad setting value, padding longer than the payload, a
// frame on the wrong stream and a header block interrupted by any frame other
// than its CONTINUATION are all errors with a ConnectionError detail. Header
// blocks (HEADERS and PUSH_PROMISE, with their CONTINUATIONs) come out decoded
// as one frame. The frame returned by ReadFrame, and every span in it, stays
// valid until the next call; no data is copied out of the read buffer.
//
// One task reads; writes may come from any task but must be serialised by the
// caller. Reading and writing use separate buffers and may run at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "http2/frame.h"
#include "http2/hpack.h"
#include "net/bufreader.h"
#include "net/conn.h"

namespace http2 {

class Framer {
 public:
  explicit Framer(net::Conn& conn, std::uint32_t maxReadFrameSize = kDefaultMaxFrameSize,
                  std::uint32_t maxHeaderListSize = kDefaultMaxHeaderListSize);

  // The next frame. A clean end of the connection between frames is net::kEOF;
  // an end inside a frame or a header block is net::kUnexpectedEOF.
  base::Result<const Frame*> ReadFrame();

  // The largest payload the peer may send, as this side announced in its
  // SETTINGS_MAX_FRAME_SIZE (16384 unless announced).
  void SetMaxReadFrameSize(std::uint32_t n);

  // Server side: reads and checks the client's connection preface.
  base::Result<void> ReadClientPreface();

  base::Result<void> WriteData(std::uint32_t stream, bool endStream,
                               std::span<const std::uint8_t> data);
  base::Result<void> WriteDataPadded(std::uint32_t stream, bool endStream,
                                     std::span<const std::uint8_t> data, std::uint8_t padLength);
  // One HEADERS frame carrying a whole or partial header block.
  base::Result<void> WriteHeaders(std::uint32_t stream, bool endStream, bool endHeaders,
                                  std::span<const std::uint8_t> fragment);
  base::Result<void> WriteContinuation(std::uint32_t stream, bool endHeaders,
                                       std::span<const std::uint8_t> fragment);
  // A whole header block: HEADERS, then CONTINUATIONs when the block is longer
  // than maxFrameSize (the peer's SETTINGS_MAX_FRAME_SIZE).
  base::Result<void> WriteHeaderBlock(std::uint32_t stream, bool endStream,
                                      std::span<const std::uint8_t> block,
                                      std::uint32_t maxFrameSize = kDefaultMaxFrameSize);
  base::Result<void> WriteSettings(std::span<const Setting> settings);
  base::Result<void> WriteSettingsAck();
  base::Result<void> WritePing(bool ack, std::span<const std::uint8_t, 8> data);
  base::Result<void> WriteGoAway(std::uint32_t lastStreamID, ErrCode code,
                                 std::span<const std::uint8_t> debugData = {});
  base::Result<void> WriteWindowUpdate(std::uint32_t stream, std::uint32_t increment);
  base::Result<void> WriteRSTStream(std::uint32_t stream, ErrCode code);
  // Any frame, as given: for extension frames and for tests.
  base::Result<void> WriteRawFrame(FrameType type, std::uint8_t flags, std::uint32_t stream,
                                   std::span<const std::uint8_t> payload);

 private:
  // Makes at least n unread bytes available in the read buffer. atBoundary
  // says whether an end of stream before any byte is a clean end.
  base::Result<void> fill(std::size_t n, bool atBoundary);
  // Reads one frame's header and payload; `payload` points into the buffer.
  base::Result<void> readRaw(bool atBoundary);
  base::Result<void> parse();
  base::Result<void> parseHeaderBlock(std::span<const std::uint8_t> fragment, bool endHeaders);

  void startFrame(FrameType type, std::uint8_t flags, std::uint32_t stream);
  base::Result<void> finishFrame();

  net::Conn& conn_;
  std::uint32_t maxReadFrameSize_;

  std::vector<std::uint8_t> rbuf_;
  std::size_t rstart_ = 0;  // first unread byte
  std::size_t rend_ = 0;    // end of the bytes read
  Frame frame_;
  std::span<const std::uint8_t> payload_;
  std::vector<Setting> settings_;
  std::vector<HeaderField> fields_;
  Decoder decoder_;

  std::vector<std::uint8_t> wbuf_;
};

}  // namespace http2
