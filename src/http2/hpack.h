// HPACK header compression (RFC 7541) through nghttp2's encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/http_fields.h"
#include "http2/frame.h"

struct nghttp2_hd_deflater;
struct nghttp2_hd_inflater;

namespace http2 {

class Encoder {
 public:
  // maxTableSize bounds the dynamic table the encoder fills; it must not
  // exceed the peer's SETTINGS_HEADER_TABLE_SIZE. With 0 the encoder never
  // relies on the peer's table, whatever size the peer announced.
  explicit Encoder(std::size_t maxTableSize = kDefaultHeaderTableSize);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends the header block for fields to out. Sensitive fields are written
  // as never-indexed literals.
  base::Result<void> Encode(std::span<const HeaderField> fields, std::vector<std::uint8_t>& out);

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// Decodes header blocks one fragment at a time (HEADERS, then CONTINUATIONs)
// with a 4096-byte dynamic table. The decoded list is checked as it grows:
// field names are lower-case tokens, values hold no control characters other
// than tab, pseudo-fields come before regular ones, and the list's size (name
// plus value plus 32 per field) stays within the limit. Every error is a
// ConnectionError: the decoder's table may be out of step with the peer's.
class Decoder {
 public:
  explicit Decoder(std::uint32_t maxHeaderListSize = kDefaultMaxHeaderListSize);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one fragment and appends its fields to out. `last` marks the
  // fragment that ends the block; the next call starts a new block.
  base::Result<void> Feed(std::span<const std::uint8_t> fragment, bool last,
                          std::vector<HeaderField>& out);

 private:
  base::Result<void> add(std::span<const std::uint8_t> name, std::span<const std::uint8_t> value,
                         std::vector<HeaderField>& out);

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::uint32_t maxListSize_;
  base::FieldChecker checker_;   // of the block being decoded
  std::size_t encodedSize_ = 0;  // of the block being decoded
};

}  // namespace http2
