// QPACK field compression (RFC 9204) through nghttp3's encoder and decoder,
// without a dynamic table: every field is a static-table reference or a
// literal, so no field section ever waits for the encoder stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace http3 {

struct HeaderField {
  std::string name;
  std::string value;
  // Sent as "never indexed", so no intermediary puts it in a table.
  bool sensitive = false;

  bool IsPseudo() const { return !name.empty() && name[0] == ':'; }
};

// The value of the first field with this name, if present.
std::optional<std::string_view> FieldValue(std::span<const HeaderField> fields,
                                           std::string_view name);
// The response status: ":status" as three digits from 100 on; nothing when
// the field is missing or malformed.
std::optional<int> Status(std::span<const HeaderField> fields);

// The largest header list taken from the peer, counted as HTTP/2 counts it
// (name and value sizes plus 32 bytes a field).
inline constexpr std::size_t kMaxHeaderListSize = 65536;

// Received fields are checked as HTTP/2 checks them (base::FieldChecker):
// the first field that breaks a rule, as an "http3: ..." error.
std::optional<base::Error> CheckFields(std::span<const HeaderField> fields);

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends the encoded field section for the stream to out.
  base::Result<void> Encode(std::int64_t streamID, std::span<const HeaderField> fields,
                            std::vector<std::uint8_t>& out);
  // Takes bytes of the peer's decoder stream.
  base::Result<void> ReadDecoderStream(std::span<const std::uint8_t> data);

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one whole field section (the payload of a HEADERS frame).
  // Failures are QPACK decompression errors.
  base::Result<std::vector<HeaderField>> Decode(std::int64_t streamID,
                                                std::span<const std::uint8_t> section);
  // Takes bytes of the peer's encoder stream.
  base::Result<void> ReadEncoderStream(std::span<const std::uint8_t> data);

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
};

}  // namespace http3
