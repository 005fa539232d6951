/*
 * Reads and writes HTTP/2 frames over one net::Conn. On the way in, ReadFrame has readRaw pull a
 * header and payload through fill into rbuf_, then parse checks the payload and sets the fields of
 * frame_; parseHeaderBlock reads on through CONTINUATION frames and feeds the decoder. On the way
 * out, startFrame and finishFrame build a frame in wbuf_ and send it with one write. The buffers
 * and frame_ are reused, so the result of a read must be used before the next one. On the server
 * side, ReadClientPreface has to come before the first ReadFrame.
 */
#include "http2/framer.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"

namespace http2 {
namespace {

// Bytes read beyond the frame at hand, so that small frames in a row cost one
// read of the connection.
constexpr std::size_t kReadAhead = 16384;

// Attaches the code as a ConnectionError detail, which ConnectionErrorCode can find again. Errors
// made with plain base::Errorf, as in the write methods, carry no such code.
base::Error connError(ErrCode code, std::string message) {
  return base::Error::WithDetail("http2: " + message, ConnectionError{code});
}

// Big-endian, as HTTP/2 sends its integers: 00 01 00 00 gives 65536. The caller must have checked
// that four bytes are there.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 24));
  b.push_back(std::uint8_t(v >> 16));
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

const char* typeName(FrameType t) {
  switch (t) {
    case FrameType::kData:
      return "DATA";
    case FrameType::kHeaders:
      return "HEADERS";
    case FrameType::kPriority:
      return "PRIORITY";
    case FrameType::kRSTStream:
      return "RST_STREAM";
    case FrameType::kSettings:
      return "SETTINGS";
    case FrameType::kPushPromise:
      return "PUSH_PROMISE";
    case FrameType::kPing:
      return "PING";
    case FrameType::kGoAway:
      return "GOAWAY";
    case FrameType::kWindowUpdate:
      return "WINDOW_UPDATE";
    case FrameType::kContinuation:
      return "CONTINUATION";
  }
  // A type byte from the wire may hold a value outside the enum, in which case no case above
  // matches.
  return "unknown";
}

// The payload without its padding, for frames with the PADDED flag.
base::Result<std::span<const std::uint8_t>> unpad(FrameType type, std::uint8_t flags,
                                                  std::span<const std::uint8_t> payload) {
  if ((flags & kFlagPadded) == 0) return payload;
  // The pad length byte is itself part of the payload, so at most size - 1 bytes of padding fit:
  // in a payload of 10, a pad length of 9 leaves no data and 10 fails. The empty test must come
  // first, since the second test reads payload[0].
  if (payload.empty() || payload[0] > payload.size() - 1) {
    return base::Fail(connError(
        kProtocolError, base::Sprintf("%s frame padding longer than its payload", typeName(type))));
  }
  // With a payload of 10 and a pad length of 3, this keeps the 6 bytes from index 1.
  return payload.subspan(1, payload.size() - 1 - payload[0]);
}

// Rejects only values outside a setting's legal range. Identifiers without a case here, unknown
// ones included, pass with whatever value they have.
base::Result<void> checkSetting(const Setting& s) {
  switch (s.id) {
    case SettingID::kEnablePush:
    case SettingID::kEnableConnectProtocol:
      if (s.value > 1) {
        return base::Fail(connError(
            kProtocolError,
            base::Sprintf("setting %#x has value %d, want 0 or 1", unsigned(s.id), s.value)));
      }
      break;
    case SettingID::kInitialWindowSize:
      if (s.value > kMaxWindow) {
        return base::Fail(connError(kFlowControlError,
                                    base::Sprintf("initial window size %d too large", s.value)));
      }
      break;
    case SettingID::kMaxFrameSize:
      if (s.value < kDefaultMaxFrameSize || s.value > kMaxFrameSizeLimit) {
        return base::Fail(
            connError(kProtocolError, base::Sprintf("max frame size %d out of range", s.value)));
      }
      break;
    default:
      break;
  }
  return base::Ok();
}

}  // namespace

// Both limits of the clamp are the protocol's own. rbuf_ is sized from the clamped
// maxReadFrameSize_, so that member must be declared before rbuf_. At the smallest limit the
// buffer holds 9 + 16384 + 16384 = 32777 bytes.
Framer::Framer(net::Conn& conn, std::uint32_t maxReadFrameSize, std::uint32_t maxHeaderListSize)
    : conn_(conn),
      maxReadFrameSize_(std::clamp(maxReadFrameSize, kDefaultMaxFrameSize, kMaxFrameSizeLimit)),
      rbuf_(kFrameHeaderLen + maxReadFrameSize_ + kReadAhead),
      decoder_(maxHeaderListSize) {}

void Framer::SetMaxReadFrameSize(std::uint32_t n) {
  maxReadFrameSize_ = std::clamp(n, kDefaultMaxFrameSize, kMaxFrameSizeLimit);
  std::size_t want = kFrameHeaderLen + maxReadFrameSize_ + kReadAhead;
  // The buffer only grows. A resize keeps the unread bytes, and rstart_ and rend_ stay right
  // because they are offsets, but the storage may move, so spans from the last frame must not be
  // used after this call.
  if (rbuf_.size() < want) rbuf_.resize(want);
}

// Makes at least n unread bytes available from rstart_ on, reading more if the connection has
// more. n must not exceed the size of rbuf_, or the loop could never be satisfied. atBoundary
// tells whether the connection may properly end here.
base::Result<void> Framer::fill(std::size_t n, bool atBoundary) {
  if (rend_ - rstart_ >= n) return base::Ok();
  // Moves the unread bytes to the front only when n bytes would not fit behind rstart_. With a
  // buffer of 32777, rstart_ at 32000 and rend_ at 32100, a request for 16393 moves 100 bytes.
  // This overwrites earlier frames, which is why their spans expire.
  if (rbuf_.size() - rstart_ < n) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  while (rend_ - rstart_ < n) {
    auto r = conn_.Read(std::span(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!r) {
      // Plain EOF is passed on only at a boundary with nothing buffered. An end after, say, 4 of
      // the 9 header bytes becomes kUnexpectedEOF, so callers can tell a finished connection from
      // a truncated one.
      if (r.error().Is(net::kEOF) && !(atBoundary && rend_ == rstart_)) {
        return base::Fail(net::kUnexpectedEOF);
      }
      return base::Fail(r.error());
    }
    rend_ += *r;
  }
  return base::Ok();
}

base::Result<void> Framer::readRaw(bool atBoundary) {
  if (auto r = fill(kFrameHeaderLen, atBoundary); !r) return r;
  const std::uint8_t* h = rbuf_.data() + rstart_;
  std::uint32_t length = std::uint32_t(h[0]) << 16 | std::uint32_t(h[1]) << 8 | h[2];
  // Checked before the payload is awaited, because fill can only wait for as much as rbuf_ holds.
  if (length > maxReadFrameSize_) {
    return base::Fail(connError(
        kFrameSizeError,
        base::Sprintf("frame of %d bytes larger than the limit of %d", length, maxReadFrameSize_)));
  }
  // The header is decoded before the next fill, which may move the bytes that h points to.
  frame_.type = FrameType(h[3]);
  frame_.flags = h[4];
  // The mask drops the reserved top bit, which a receiver has to ignore.
  frame_.streamID = get32(h + 5) & kMaxStreamID;
  frame_.length = length;
  if (auto r = fill(kFrameHeaderLen + length, false); !r) return r;
  payload_ = std::span(rbuf_.data() + rstart_ + kFrameHeaderLen, length);
  // Marks the frame as consumed, yet its bytes stay in place until a later fill moves or
  // overwrites them, so payload_ remains usable for now.
  rstart_ += kFrameHeaderLen + length;
  return base::Ok();
}

base::Result<const Frame*> Framer::ReadFrame() {
  if (auto r = readRaw(true); !r) return base::Fail(r.error());
  // parse sets only the fields that belong to the frame's type, so values left from the previous
  // frame have to be cleared first.
  frame_.data = {};
  frame_.settings = {};
  frame_.headers = {};
  frame_.errorCode = kNoError;
  frame_.lastStreamID = 0;
  frame_.increment = 0;
  frame_.promisedStreamID = 0;
  if (auto r = parse(); !r) return base::Fail(r.error());
  return &frame_;
}

// Validates payload_ by frame type and fills in frame_. Each case tests the stream and the length
// before it reads any byte at a fixed offset.
base::Result<void> Framer::parse() {
  const FrameType type = frame_.type;
  const std::uint32_t stream = frame_.streamID;
  std::span<const std::uint8_t> p = payload_;
  auto onStream0 = [&] {
    return connError(kProtocolError, base::Sprintf("%s frame on stream 0", typeName(type)));
  };
  auto notOnStream0 = [&] {
    return connError(kProtocolError,
                     base::Sprintf("%s frame on stream %d", typeName(type), stream));
  };
  auto badLength = [&] {
    return connError(kFrameSizeError,
                     base::Sprintf("%s frame of %d bytes", typeName(type), p.size()));
  };

  switch (type) {
    case FrameType::kData: {
      if (stream == 0) return base::Fail(onStream0());
      auto data = unpad(type, frame_.flags, p);
      if (!data) return base::Fail(data.error());
      frame_.data = *data;
      return base::Ok();
    }
    case FrameType::kHeaders: {
      if (stream == 0) return base::Fail(onStream0());
      auto block = unpad(type, frame_.flags, p);
      if (!block) return base::Fail(block.error());
      // The 5 priority bytes follow the pad length byte, so they can only be cut off after unpad.
      // Their content is not used.
      if (frame_.Has(kFlagPriority)) {
        if (block->size() < 5) return base::Fail(badLength());
        *block = block->subspan(5);
      }
      return parseHeaderBlock(*block, frame_.Has(kFlagEndHeaders));
    }
    case FrameType::kPriority:
      if (stream == 0) return base::Fail(onStream0());
      if (p.size() != 5) return base::Fail(badLength());
      return base::Ok();
    case FrameType::kRSTStream:
      if (stream == 0) return base::Fail(onStream0());
      if (p.size() != 4) return base::Fail(badLength());
      frame_.errorCode = ErrCode{get32(p.data())};
      return base::Ok();
    case FrameType::kSettings:
      if (stream != 0) return base::Fail(notOnStream0());
      // Each setting takes 6 bytes, 2 for the identifier and 4 for the value; an acknowledgement
      // must be empty.
      if (p.size() % 6 != 0 || (frame_.Has(kFlagAck) && !p.empty())) return base::Fail(badLength());
      settings_.clear();
      for (std::size_t i = 0; i < p.size(); i += 6) {
        Setting s{SettingID(std::uint16_t(p[i] << 8 | p[i + 1])), get32(p.data() + i + 2)};
        // One bad value fails the whole frame, and frame_.settings stays empty because it is set
        // only after the loop.
        if (auto r = checkSetting(s); !r) return r;
        settings_.push_back(s);
      }
      frame_.settings = settings_;
      return base::Ok();
    case FrameType::kPushPromise: {
      if (stream == 0) return base::Fail(onStream0());
      auto block = unpad(type, frame_.flags, p);
      if (!block) return base::Fail(block.error());
      if (block->size() < 4) return base::Fail(badLength());
      // Set before the header block is read; readRaw leaves this field alone, so it survives any
      // CONTINUATION frames.
      frame_.promisedStreamID = get32(block->data()) & kMaxStreamID;
      return parseHeaderBlock(block->subspan(4), frame_.Has(kFlagEndHeaders));
    }
    case FrameType::kPing:
      if (stream != 0) return base::Fail(notOnStream0());
      if (p.size() != 8) return base::Fail(badLength());
      frame_.data = p;
      return base::Ok();
    case FrameType::kGoAway:
      if (stream != 0) return base::Fail(notOnStream0());
      if (p.size() < 8) return base::Fail(badLength());
      frame_.lastStreamID = get32(p.data()) & kMaxStreamID;
      frame_.errorCode = ErrCode{get32(p.data() + 4)};
      frame_.data = p.subspan(8);
      return base::Ok();
    // No test for stream 0 here, since an update on stream 0 applies to the whole connection.
    case FrameType::kWindowUpdate:
      if (p.size() != 4) return base::Fail(badLength());
      frame_.increment = get32(p.data()) & kMaxWindow;
      if (frame_.increment == 0) {
        return base::Fail(connError(
            kProtocolError, base::Sprintf("WINDOW_UPDATE with increment 0 on stream %d", stream)));
      }
      return base::Ok();
    case FrameType::kContinuation:
      // parseHeaderBlock consumes the CONTINUATION frames of an open block itself, so one that
      // arrives here belongs to none.
      return base::Fail(connError(kProtocolError, "CONTINUATION frame without a header block"));
  }
  frame_.data = p;  // unknown type: ignored by the caller
  return base::Ok();
}

base::Result<void> Framer::parseHeaderBlock(std::span<const std::uint8_t> fragment,
                                            bool endHeaders) {
  // readRaw overwrites these fields with each CONTINUATION, so they are saved here and restored at
  // the end.
  const FrameType type = frame_.type;
  const std::uint8_t flags = frame_.flags;
  const std::uint32_t stream = frame_.streamID;
  std::uint32_t total = frame_.length;
  fields_.clear();
  // The fragment must be fed before the next readRaw, which may overwrite the bytes it points to.
  if (auto r = decoder_.Feed(fragment, endHeaders, fields_); !r) return r;
  while (!endHeaders) {
    // False because the connection may not end inside a header block, even exactly between two
    // frames.
    if (auto r = readRaw(false); !r) return r;
    // Until END_HEADERS arrives, HTTP/2 allows nothing but CONTINUATION frames of the same stream.
    if (frame_.type != FrameType::kContinuation || frame_.streamID != stream) {
      return base::Fail(
          connError(kProtocolError,
                    base::Sprintf("%s frame on stream %d inside the header block of stream %d",
                                  typeName(frame_.type), frame_.streamID, stream)));
    }
    endHeaders = frame_.Has(kFlagEndHeaders);
    total += frame_.length;
    if (auto r = decoder_.Feed(payload_, endHeaders, fields_); !r) return r;
  }
  // Presents the block as one frame of the original type. HEADERS of 16384 bytes and a
  // CONTINUATION of 100 give a length of 16484, and END_HEADERS is set even if the first frame
  // lacked it.
  frame_.type = type;
  frame_.flags = flags | kFlagEndHeaders;
  frame_.streamID = stream;
  frame_.length = total;
  frame_.headers.fields = fields_;
  return base::Ok();
}

// Checks the fixed bytes a client sends first and steps over them. Frames that arrived in the same
// read stay buffered for ReadFrame.
base::Result<void> Framer::ReadClientPreface() {
  if (auto r = fill(kClientPreface.size(), true); !r) return r;
  if (std::memcmp(rbuf_.data() + rstart_, kClientPreface.data(), kClientPreface.size()) != 0) {
    return base::Fail(connError(kProtocolError, "bad client connection preface"));
  }
  rstart_ += kClientPreface.size();
  return base::Ok();
}

void Framer::startFrame(FrameType type, std::uint8_t flags, std::uint32_t stream) {
  wbuf_.clear();
  // These 3 bytes, the type, the flags and the 4 bytes of stream make up the 9 of kFrameHeaderLen,
  // which finishFrame subtracts to get the payload length.
  wbuf_.resize(3);  // length, filled in by finishFrame
  wbuf_.push_back(std::uint8_t(type));
  wbuf_.push_back(flags);
  put32(wbuf_, stream & kMaxStreamID);
}

base::Result<void> Framer::finishFrame() {
  std::size_t length = wbuf_.size() - kFrameHeaderLen;
  // The length field has 24 bits. A larger payload fails before anything is written, so the
  // connection stays in step; keeping to the peer's own, usually lower limit is up to the caller.
  if (length > kMaxFrameSizeLimit) {
    return base::Fail(base::Errorf("http2: frame payload of %d bytes too large", length));
  }
  // A payload of 16384 bytes is written as 00 40 00.
  wbuf_[0] = std::uint8_t(length >> 16);
  wbuf_[1] = std::uint8_t(length >> 8);
  wbuf_[2] = std::uint8_t(length);
  return conn_.Write(wbuf_);
}

base::Result<void> Framer::WriteRawFrame(FrameType type, std::uint8_t flags, std::uint32_t stream,
                                         std::span<const std::uint8_t> payload) {
  startFrame(type, flags, stream);
  wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
  return finishFrame();
}

base::Result<void> Framer::WriteData(std::uint32_t stream, bool endStream,
                                     std::span<const std::uint8_t> data) {
  return WriteRawFrame(FrameType::kData, endStream ? kFlagEndStream : 0, stream, data);
}

// The payload on the wire is 1 + data + padLength bytes, so 10 bytes of data with a padLength of 5
// make a frame of 16.
base::Result<void> Framer::WriteDataPadded(std::uint32_t stream, bool endStream,
                                           std::span<const std::uint8_t> data,
                                           std::uint8_t padLength) {
  startFrame(FrameType::kData, std::uint8_t((endStream ? kFlagEndStream : 0) | kFlagPadded),
             stream);
  wbuf_.push_back(padLength);
  wbuf_.insert(wbuf_.end(), data.begin(), data.end());
  wbuf_.resize(wbuf_.size() + padLength, 0);
  return finishFrame();
}

base::Result<void> Framer::WriteHeaders(std::uint32_t stream, bool endStream, bool endHeaders,
                                        std::span<const std::uint8_t> fragment) {
  std::uint8_t flags = (endStream ? kFlagEndStream : 0) | (endHeaders ? kFlagEndHeaders : 0);
  return WriteRawFrame(FrameType::kHeaders, flags, stream, fragment);
}

base::Result<void> Framer::WriteContinuation(std::uint32_t stream, bool endHeaders,
                                             std::span<const std::uint8_t> fragment) {
  return WriteRawFrame(FrameType::kContinuation, endHeaders ? kFlagEndHeaders : 0, stream,
                       fragment);
}

// Splits an encoded block into one HEADERS frame and as many CONTINUATION frames as it needs. With
// a limit of 16384, 40000 bytes go out as 16384, 16384 and 7232. No other frame may be written in
// between, or the peer has to treat it as a connection error.
base::Result<void> Framer::WriteHeaderBlock(std::uint32_t stream, bool endStream,
                                            std::span<const std::uint8_t> block,
                                            std::uint32_t maxFrameSize) {
  std::size_t chunk = std::clamp(maxFrameSize, kDefaultMaxFrameSize, kMaxFrameSizeLimit);
  std::size_t n = std::min(chunk, block.size());
  // END_HEADERS is set when this piece is the whole block, which also covers an empty one.
  // END_STREAM can only go here, as CONTINUATION has no such flag.
  if (auto r = WriteHeaders(stream, endStream, n == block.size(), block.first(n)); !r) return r;
  block = block.subspan(n);
  while (!block.empty()) {
    n = std::min(chunk, block.size());
    if (auto r = WriteContinuation(stream, n == block.size(), block.first(n)); !r) return r;
    block = block.subspan(n);
  }
  return base::Ok();
}

base::Result<void> Framer::WriteSettings(std::span<const Setting> settings) {
  startFrame(FrameType::kSettings, 0, 0);
  for (const Setting& s : settings) {
    // Identifier and value are written big-endian, mirroring how parse reads them.
    wbuf_.push_back(std::uint8_t(std::uint16_t(s.id) >> 8));
    wbuf_.push_back(std::uint8_t(s.id));
    put32(wbuf_, s.value);
  }
  return finishFrame();
}

base::Result<void> Framer::WriteSettingsAck() {
  return WriteRawFrame(FrameType::kSettings, kFlagAck, 0, {});
}

base::Result<void> Framer::WritePing(bool ack, std::span<const std::uint8_t, 8> data) {
  return WriteRawFrame(FrameType::kPing, ack ? kFlagAck : 0, 0, data);
}

base::Result<void> Framer::WriteGoAway(std::uint32_t lastStreamID, ErrCode code,
                                       std::span<const std::uint8_t> debugData) {
  startFrame(FrameType::kGoAway, 0, 0);
  put32(wbuf_, lastStreamID & kMaxStreamID);
  put32(wbuf_, code.value);
  wbuf_.insert(wbuf_.end(), debugData.begin(), debugData.end());
  return finishFrame();
}

base::Result<void> Framer::WriteWindowUpdate(std::uint32_t stream, std::uint32_t increment) {
  // Refused before the buffer is touched: a peer treats an increment of 0 as an error, and the
  // field has only 31 bits.
  if (increment < 1 || increment > kMaxWindow) {
    return base::Fail(base::Errorf("http2: window increment %d out of range", increment));
  }
  startFrame(FrameType::kWindowUpdate, 0, stream);
  put32(wbuf_, increment);
  return finishFrame();
}

base::Result<void> Framer::WriteRSTStream(std::uint32_t stream, ErrCode code) {
  startFrame(FrameType::kRSTStream, 0, stream);
  put32(wbuf_, code.value);
  return finishFrame();
}

}  // namespace http2
