/*
 * Turns HTTP/3 frames, settings and error codes into bytes or text and back. The append functions
 * only add to the caller's vector, while the parse functions take one complete payload and report
 * bad input as an error whose detail is the code to close the connection with. FrameReader is a
 * state machine over one stream: type, length, then payload or skip, and back to type. Its
 * position lives in the object, so a frame may be cut at any byte between calls to Next. Callers
 * repeat Next on the same span until it returns nothing, then come back with the bytes that
 * follow.
 */
#include "http3/frame.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "varint/varint.h"

namespace http3 {
namespace {

// HTTP/2 frame types that HTTP/3 reserves: PRIORITY, PING, WINDOW_UPDATE,
// CONTINUATION.
bool reservedHTTP2Frame(std::uint64_t type) {
  return type == 0x2 || type == 0x6 || type == 0x8 || type == 0x9;
}

// HTTP/2 settings that HTTP/3 reserves.
bool reservedHTTP2Setting(std::uint64_t id) {
  return id >= 0x2 && id <= 0x5;
}

// Frames handed out whole.
bool wholeFrame(std::uint64_t type) {
  switch (type) {
    case kFrameHeaders:
    case kFrameCancelPush:
    case kFrameSettings:
    case kFramePushPromise:
    case kFrameGoAway:
    case kFrameMaxPushID:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ErrCode::String() const {
  // Indexed by the code minus 0x100, so the order must follow the numbering of the constants:
  // 0x106 gives entry 6, H3_FRAME_ERROR.
  static constexpr std::string_view kNames[] = {
      "H3_NO_ERROR",
      "H3_GENERAL_PROTOCOL_ERROR",
      "H3_INTERNAL_ERROR",
      "H3_STREAM_CREATION_ERROR",
      "H3_CLOSED_CRITICAL_STREAM",
      "H3_FRAME_UNEXPECTED",
      "H3_FRAME_ERROR",
      "H3_EXCESSIVE_LOAD",
      "H3_ID_ERROR",
      "H3_SETTINGS_ERROR",
      "H3_MISSING_SETTINGS",
      "H3_REQUEST_REJECTED",
      "H3_REQUEST_CANCELLED",
      "H3_REQUEST_INCOMPLETE",
      "H3_MESSAGE_ERROR",
      "H3_CONNECT_ERROR",
      "H3_VERSION_FALLBACK",
  };
  // The lower bound is tested first because the value is unsigned: 0x33 - 0x100 would wrap to a
  // huge number.
  if (value >= 0x100 && value - 0x100 < std::size(kNames)) {
    return std::string(kNames[value - 0x100]);
  }
  switch (value) {
    case 0x200:
      return "QPACK_DECOMPRESSION_FAILED";
    case 0x201:
      return "QPACK_ENCODER_STREAM_ERROR";
    case 0x202:
      return "QPACK_DECODER_STREAM_ERROR";
    case 0x33:
      return "H3_DATAGRAM_ERROR";
    default:
      return base::Sprintf("error code %#x", value);
  }
}

base::Error ConnError(ErrCode code, std::string message) {
  return base::Error::WithDetail("http3: " + message, ConnectionError{code});
}

std::optional<ErrCode> ConnectionErrorCode(const base::Error& err) {
  if (const ConnectionError* ce = err.As<ConnectionError>()) return ce->code;
  return std::nullopt;
}

void AppendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length) {
  varint::Append(out, type);
  varint::Append(out, length);
}

void AppendFrame(std::vector<std::uint8_t>& out, std::uint64_t type,
                 std::span<const std::uint8_t> payload) {
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendSettings(std::vector<std::uint8_t>& out, const Settings& s) {
  // Collected apart from out, since the frame header in front needs the payload's length.
  std::vector<std::uint8_t> p;
  auto put = [&p](std::uint64_t id, std::uint64_t v) {
    varint::Append(p, id);
    varint::Append(p, v);
  };
  put(kSettingQPACKMaxTableCapacity, s.QPACKMaxTableCapacity);
  if (s.QPACKBlockedStreams != 0) put(kSettingQPACKBlockedStreams, s.QPACKBlockedStreams);
  // Tests whether a limit is set, not its value, so a limit of 0 is sent too.
  if (s.MaxFieldSectionSize) put(kSettingMaxFieldSectionSize, *s.MaxFieldSectionSize);
  if (s.EnableConnectProtocol) put(kSettingEnableConnectProtocol, 1);
  if (s.H3Datagram) put(kSettingH3Datagram, 1);
  AppendFrame(out, kFrameSettings, p);
}

base::Result<Settings> ParseSettings(std::span<const std::uint8_t> payload) {
  Settings s;
  std::set<std::uint64_t> seen;
  while (!payload.empty()) {
    auto id = varint::Decode(payload);
    if (!id) return base::Fail(ConnError(kFrameError, "truncated SETTINGS frame"));
    payload = payload.subspan(id->length);
    auto v = varint::Decode(payload);
    if (!v) return base::Fail(ConnError(kFrameError, "truncated SETTINGS frame"));
    payload = payload.subspan(v->length);
    // Unknown settings are recorded as well, so repeating one of those also fails.
    if (!seen.insert(id->value).second) {
      return base::Fail(
          ConnError(kSettingsError, base::Sprintf("setting %#x sent twice", id->value)));
    }
    if (reservedHTTP2Setting(id->value)) {
      return base::Fail(
          ConnError(kSettingsError, base::Sprintf("reserved setting %#x", id->value)));
    }
    // Stores a boolean setting; a value above 1 fails and leaves the target as it was.
    auto flag = [&](bool& into) -> base::Result<void> {
      if (v->value > 1) {
        return base::Fail(ConnError(
            kSettingsError, base::Sprintf("setting %#x has value %d", id->value, v->value)));
      }
      into = v->value == 1;
      return base::Ok();
    };
    switch (id->value) {
      case kSettingQPACKMaxTableCapacity:
        s.QPACKMaxTableCapacity = v->value;
        break;
      case kSettingQPACKBlockedStreams:
        s.QPACKBlockedStreams = v->value;
        break;
      case kSettingMaxFieldSectionSize:
        s.MaxFieldSectionSize = v->value;
        break;
      case kSettingEnableConnectProtocol:
        if (auto r = flag(s.EnableConnectProtocol); !r) return base::Fail(r.error());
        break;
      case kSettingH3Datagram:
        if (auto r = flag(s.H3Datagram); !r) return base::Fail(r.error());
        break;
      default:
        break;
    }
  }
  return s;
}

base::Result<std::uint64_t> ParseGoAway(std::span<const std::uint8_t> payload) {
  auto id = varint::Decode(payload);
  // The ID must fill the payload exactly: the byte 04 gives 4, while 04 00 fails for its trailing
  // byte.
  if (!id || id->length != payload.size()) {
    return base::Fail(ConnError(kFrameError, "malformed GOAWAY frame"));
  }
  return id->value;
}

std::optional<std::uint64_t> FrameReader::varint(std::span<const std::uint8_t>& in) {
  // Decoding in place is only right when no bytes of an earlier call wait in hdr_; otherwise `in`
  // starts in the middle of a varint.
  if (hdrLen_ == 0 && !in.empty()) {
    // The common case: the whole varint is at hand.
    if (auto v = varint::Decode(in)) {
      in = in.subspan(v->length);
      return v->value;
    }
  }
  while (!in.empty()) {
    hdr_[hdrLen_++] = in[0];
    in = in.subspan(1);
    // The top two bits of the first byte give the length as a power of two, at most 8, which is
    // the size of hdr_. With 0x40 alone, need is 2 and the byte is kept; when 0x33 follows, the
    // result is 0x33.
    const std::size_t need = std::size_t{1} << (hdr_[0] >> 6);
    if (hdrLen_ == need) {
      // Reset before returning, so the next varint starts afresh and AtBoundary doesn't see
      // leftovers.
      hdrLen_ = 0;
      return varint::Decode(std::span(hdr_, need))->value;
    }
  }
  return std::nullopt;
}

bool FrameReader::AtBoundary() const {
  // A type cut off after its first bytes leaves the phase at kType, so hdrLen_ has to be checked
  // too.
  return phase_ == Phase::kType && hdrLen_ == 0;
}

base::Result<std::optional<FrameReader::Item>> FrameReader::Next(
    std::span<const std::uint8_t>& in) {
  for (;;) {
    switch (phase_) {
      case Phase::kType: {
        auto t = varint(in);
        if (!t) return std::nullopt;
        // Refused as soon as the type is known, without waiting for the length.
        if (reservedHTTP2Frame(*t)) {
          return base::Fail(
              ConnError(kFrameUnexpected, base::Sprintf("reserved frame type %#x", *t)));
        }
        type_ = *t;
        phase_ = Phase::kLength;
        break;
      }
      case Phase::kLength: {
        auto n = varint(in);
        if (!n) return std::nullopt;
        left_ = *n;
        if (type_ == kFrameData) {
          phase_ = Phase::kPayload;
          // An empty frame is finished here because kPayload returns nothing while `in` is empty,
          // which would hold the frame back until later bytes came.
          if (left_ == 0) {
            phase_ = Phase::kType;
            return Item{kFrameData, {}, true};
          }
        } else if (wholeFrame(type_)) {
          // Judged by the announced length, before a byte is buffered, so buf_ never grows beyond
          // maxFrame_.
          if (left_ > maxFrame_) {
            return base::Fail(
                ConnError(kExcessiveLoad,
                          base::Sprintf("frame of type %#x and %d bytes too large", type_, left_)));
          }
          phase_ = Phase::kPayload;
          // Cleared when a new frame starts rather than when the old one is handed out, since the
          // returned Item still points into buf_.
          buf_.clear();
          if (left_ == 0) {
            phase_ = Phase::kType;
            return Item{type_, {}, true};
          }
        } else {
          phase_ = left_ == 0 ? Phase::kType : Phase::kSkip;
        }
        break;
      }
      case Phase::kPayload: {
        if (in.empty()) return std::nullopt;
        // The minimum is taken in 64 bits; narrowing left_ first could cut a large length where
        // size_t is smaller.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left_, in.size()));
        std::span<const std::uint8_t> piece = in.first(n);
        in = in.subspan(n);
        left_ -= n;
        // Set before the returns below, so the next call begins with the following frame's type.
        if (left_ == 0) phase_ = Phase::kType;
        if (type_ == kFrameData) return Item{kFrameData, piece, left_ == 0};
        // The whole payload came in one piece, so it is handed out from the input without a copy.
        if (left_ == 0 && buf_.empty()) return Item{type_, piece, true};
        buf_.insert(buf_.end(), piece.begin(), piece.end());
        if (left_ == 0) return Item{type_, buf_, true};
        // The frame is still incomplete, so `in` is used up and the next round returns nothing.
        break;
      }
      case Phase::kSkip: {
        if (in.empty()) return std::nullopt;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left_, in.size()));
        in = in.subspan(n);
        left_ -= n;
        if (left_ == 0) phase_ = Phase::kType;
        break;
      }
    }
  }
}

}  // namespace http3
