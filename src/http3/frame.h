// HTTP/3 framing (RFC 9114): frame and stream types, settings, error codes,
// frame encoding, and an incremental reader for the frames of one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace http3 {

inline constexpr std::uint64_t kFrameData = 0x0;
inline constexpr std::uint64_t kFrameHeaders = 0x1;
inline constexpr std::uint64_t kFrameCancelPush = 0x3;
inline constexpr std::uint64_t kFrameSettings = 0x4;
inline constexpr std::uint64_t kFramePushPromise = 0x5;
inline constexpr std::uint64_t kFrameGoAway = 0x7;
inline constexpr std::uint64_t kFrameMaxPushID = 0xd;

// Types of unidirectional streams: the first varint on the stream.
inline constexpr std::uint64_t kStreamControl = 0x00;
inline constexpr std::uint64_t kStreamPush = 0x01;
inline constexpr std::uint64_t kStreamQPACKEncoder = 0x02;
inline constexpr std::uint64_t kStreamQPACKDecoder = 0x03;

inline constexpr std::uint64_t kSettingQPACKMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kSettingQPACKBlockedStreams = 0x07;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;  // RFC 9220
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;             // RFC 9297

// An application error code of HTTP/3 or QPACK, as carried by stream resets
// and CONNECTION_CLOSE. Prints as its RFC name.
struct ErrCode {
  std::uint64_t value = 0;

  std::string String() const;
  friend bool operator==(ErrCode, ErrCode) = default;
};

inline constexpr ErrCode kNoError{0x100};
inline constexpr ErrCode kGeneralProtocolError{0x101};
inline constexpr ErrCode kInternalError{0x102};
inline constexpr ErrCode kStreamCreationError{0x103};
inline constexpr ErrCode kClosedCriticalStream{0x104};
inline constexpr ErrCode kFrameUnexpected{0x105};
inline constexpr ErrCode kFrameError{0x106};
inline constexpr ErrCode kExcessiveLoad{0x107};
inline constexpr ErrCode kIDError{0x108};
inline constexpr ErrCode kSettingsError{0x109};
inline constexpr ErrCode kMissingSettings{0x10a};
inline constexpr ErrCode kRequestRejected{0x10b};
inline constexpr ErrCode kRequestCancelled{0x10c};
inline constexpr ErrCode kRequestIncomplete{0x10d};
inline constexpr ErrCode kMessageError{0x10e};
inline constexpr ErrCode kConnectError{0x10f};
inline constexpr ErrCode kVersionFallback{0x110};
inline constexpr ErrCode kQPACKDecompressionFailed{0x200};
inline constexpr ErrCode kQPACKEncoderStreamError{0x201};
inline constexpr ErrCode kQPACKDecoderStreamError{0x202};
inline constexpr ErrCode kDatagramError{0x33};

// The detail of every error caused by a peer that broke the protocol: the
// code to close the connection with.
struct ConnectionError {
  ErrCode code;
};

// An error "http3: <message>" carrying a ConnectionError with code.
base::Error ConnError(ErrCode code, std::string message);
// The ConnectionError code of err, if it has one.
std::optional<ErrCode> ConnectionErrorCode(const base::Error& err);

// The settings of one side. Unknown settings are ignored when parsed.
struct Settings {
  std::uint64_t QPACKMaxTableCapacity = 0;
  std::uint64_t QPACKBlockedStreams = 0;
  std::optional<std::uint64_t> MaxFieldSectionSize;
  bool EnableConnectProtocol = false;
  bool H3Datagram = false;
};

// Appends one frame: type, payload length, payload.
void AppendFrame(std::vector<std::uint8_t>& out, std::uint64_t type,
                 std::span<const std::uint8_t> payload);
// Appends the header of a frame whose payload the caller appends next.
void AppendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length);
// Appends a SETTINGS frame. Flags that are off and values that are zero are
// left out, apart from the QPACK table capacity, which is always sent.
void AppendSettings(std::vector<std::uint8_t>& out, const Settings& s);

// The payload of a SETTINGS frame. A setting sent twice, a reserved HTTP/2
// setting, or a boolean setting other than 0 or 1 is a settings error.
base::Result<Settings> ParseSettings(std::span<const std::uint8_t> payload);
// The stream or push ID of a GOAWAY payload.
base::Result<std::uint64_t> ParseGoAway(std::span<const std::uint8_t> payload);

// Reads the frames of one stream from the bytes as they arrive, in pieces of
// any size. DATA payloads are handed out as they come, without buffering;
// other known frames are handed out whole once their payload is complete;
// frames of unknown or reserved types are skipped.
class FrameReader {
 public:
  struct Item {
    std::uint64_t type = 0;
    // A whole payload, or for DATA the next piece of it. Points into the
    // input or the reader's buffer; valid until the next call.
    std::span<const std::uint8_t> payload;
    // For DATA: this piece ends the frame.
    bool end = true;
  };

  // Frames other than DATA longer than maxFrame are refused as excessive load.
  explicit FrameReader(std::size_t maxFrame = 65536) : maxFrame_(maxFrame) {}

  // The next item from the front of `in`, consuming what it takes; nothing
  // when `in` ran out first (everything was consumed then). The types of
  // HTTP/2 that HTTP/3 reserves are refused as unexpected frames.
  base::Result<std::optional<Item>> Next(std::span<const std::uint8_t>& in);

  // True between frames: the stream may end here.
  bool AtBoundary() const;

 private:
  enum class Phase { kType, kLength, kPayload, kSkip };

  // Reads one varint, through hdr_ when it arrives in pieces.
  std::optional<std::uint64_t> varint(std::span<const std::uint8_t>& in);

  const std::size_t maxFrame_;
  Phase phase_ = Phase::kType;
  std::uint64_t type_ = 0;
  std::uint64_t left_ = 0;  // payload bytes still to come
  std::uint8_t hdr_[8];
  std::size_t hdrLen_ = 0;
  std::vector<std::uint8_t> buf_;  // a whole-frame payload arriving in pieces
};

}  // namespace http3
