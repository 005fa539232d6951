/*
 * Gives error codes their names, extracts the code from a protocol error, and looks up fields in a
 * decoded header list.
 */
#include "http2/frame.h"

#include "base/fmt.h"

namespace http2 {

std::string ErrCode::String() const {
  static constexpr std::string_view kNames[] = {
      "NO_ERROR",
      "PROTOCOL_ERROR",
      "INTERNAL_ERROR",
      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",
      "FRAME_SIZE_ERROR",
      "REFUSED_STREAM",
      "CANCEL",
      "COMPRESSION_ERROR",
      "CONNECT_ERROR",
      "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY",
      "HTTP_1_1_REQUIRED",
  };
  // The value is the index, so the table must stay in code order: 0x7 gives "REFUSED_STREAM",
  // while 0xe is past the end and is printed as a number.
  if (value < std::size(kNames)) return std::string(kNames[value]);
  return base::Sprintf("unknown error code %#x", value);
}

std::optional<ErrCode> ConnectionErrorCode(const base::Error& err) {
  if (const ConnectionError* ce = err.As<ConnectionError>()) return ce->code;
  return std::nullopt;
}

// Names are compared byte for byte, colon included. The returned view points into the field, so it
// lasts only as long as the fields do.
std::optional<std::string_view> HeaderList::Pseudo(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (!f.IsPseudo()) break;  // pseudo-fields come first
    if (f.name == name) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> HeaderList::Regular(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (!f.IsPseudo() && f.name == name) return std::string_view(f.value);
  }
  return std::nullopt;
}

}  // namespace http2
