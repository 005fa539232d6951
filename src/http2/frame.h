// HTTP/2 framing vocabulary (RFC 9113): frame types, flags, settings, error
// codes, and the decoded form of one received frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http2 {

enum class FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRSTStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

inline constexpr std::uint8_t kFlagEndStream = 0x1;   // DATA, HEADERS
inline constexpr std::uint8_t kFlagAck = 0x1;         // SETTINGS, PING
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;  // HEADERS, PUSH_PROMISE, CONTINUATION
inline constexpr std::uint8_t kFlagPadded = 0x8;      // DATA, HEADERS, PUSH_PROMISE
inline constexpr std::uint8_t kFlagPriority = 0x20;   // HEADERS

inline constexpr std::size_t kFrameHeaderLen = 9;
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr std::uint32_t kMaxFrameSizeLimit = (1u << 24) - 1;
inline constexpr std::uint32_t kMaxWindow = (1u << 31) - 1;
inline constexpr std::uint32_t kMaxStreamID = (1u << 31) - 1;
inline constexpr std::uint32_t kDefaultWindow = 65535;
inline constexpr std::uint32_t kDefaultMaxHeaderListSize = 65536;
inline constexpr std::uint32_t kDefaultHeaderTableSize = 4096;

// What a client sends first on every connection.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class SettingID : std::uint16_t {
  kHeaderTableSize = 0x1,
  kEnablePush = 0x2,
  kMaxConcurrentStreams = 0x3,
  kInitialWindowSize = 0x4,
  kMaxFrameSize = 0x5,
  kMaxHeaderListSize = 0x6,
  kEnableConnectProtocol = 0x8,
};

struct Setting {
  SettingID id;
  std::uint32_t value;
};

// An error code of RST_STREAM and GOAWAY. Prints as its RFC name.
struct ErrCode {
  std::uint32_t value = 0;

  std::string String() const;
  friend bool operator==(ErrCode, ErrCode) = default;
};

inline constexpr ErrCode kNoError{0x0};
inline constexpr ErrCode kProtocolError{0x1};
inline constexpr ErrCode kInternalError{0x2};
inline constexpr ErrCode kFlowControlError{0x3};
inline constexpr ErrCode kSettingsTimeout{0x4};
inline constexpr ErrCode kStreamClosed{0x5};
inline constexpr ErrCode kFrameSizeError{0x6};
inline constexpr ErrCode kRefusedStream{0x7};
inline constexpr ErrCode kCancel{0x8};
inline constexpr ErrCode kCompressionError{0x9};
inline constexpr ErrCode kConnectError{0xa};
inline constexpr ErrCode kEnhanceYourCalm{0xb};
inline constexpr ErrCode kInadequateSecurity{0xc};
inline constexpr ErrCode kHTTP11Required{0xd};

// The detail of every error the frame reader reports for a peer that broke
// the protocol: the code to put in a GOAWAY before closing the connection.
struct ConnectionError {
  ErrCode code;
};

// The ConnectionError detail of err, if it has one.
std::optional<ErrCode> ConnectionErrorCode(const base::Error& err);

struct HeaderField {
  std::string name;
  std::string value;
  // Sent as "never indexed", so no intermediary puts it in a compression table.
  bool sensitive = false;

  bool IsPseudo() const { return !name.empty() && name[0] == ':'; }
};

// A decoded header list with the lookups responses need.
struct HeaderList {
  std::span<const HeaderField> fields;

  // The value of the pseudo-field with this name (":status"), if present.
  std::optional<std::string_view> Pseudo(std::string_view name) const;
  // The value of the first regular field with this name, if present.
  std::optional<std::string_view> Regular(std::string_view name) const;
};

// One received frame. Spans point into the reader's buffers and stay valid
// until the next frame is read.
struct Frame {
  FrameType type{};
  std::uint8_t flags = 0;
  std::uint32_t streamID = 0;
  // Payload length on the wire, padding included. For a header block that
  // continued in CONTINUATION frames, the sum over all of them.
  std::uint32_t length = 0;

  // DATA: payload without padding. PING: the 8 opaque bytes. GOAWAY: the debug
  // data. Frames of unknown type: the whole payload.
  std::span<const std::uint8_t> data;
  // SETTINGS: the settings in the order received.
  std::span<const Setting> settings;
  // HEADERS and PUSH_PROMISE: the decoded header list, CONTINUATIONs merged.
  HeaderList headers;
  ErrCode errorCode;                   // RST_STREAM, GOAWAY
  std::uint32_t lastStreamID = 0;      // GOAWAY
  std::uint32_t increment = 0;         // WINDOW_UPDATE
  std::uint32_t promisedStreamID = 0;  // PUSH_PROMISE

  bool Has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

}  // namespace http2
