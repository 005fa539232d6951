/*
 * Converts header fields to and from QPACK field sections and answers small questions about
 * decoded lists. Encoder and Decoder each own one nghttp3 object for their whole life, created
 * with a dynamic table capacity of 0. nghttp3 reports failures as negative numbers, which become
 * errors here; those caused by the peer's bytes carry the QPACK code to close the connection with.
 * Running out of memory during construction throws instead.
 */
#include "http3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <charconv>
#include <new>

#include "base/fmt.h"
#include "base/http_fields.h"
#include "http3/frame.h"

namespace http3 {
namespace {

// Bytes of an nghttp3 buffer.
std::span<const std::uint8_t> bytes(const nghttp3_buf& b) {
  return {b.pos, static_cast<std::size_t>(b.last - b.pos)};
}

// Copies the bytes, so the string stays valid after the buffer's reference is given up.
std::string text(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

}  // namespace

// Names are compared exactly, case included. The view points into the matching field, so it must
// not outlive `fields`.
std::optional<std::string_view> FieldValue(std::span<const HeaderField> fields,
                                           std::string_view name) {
  for (const HeaderField& f : fields) {
    if (f.name == name) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::optional<int> Status(std::span<const HeaderField> fields) {
  auto v = FieldValue(fields, ":status");
  if (!v || v->size() != 3) return std::nullopt;
  int status = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), status);
  // Three characters may still be no status: "20x" stops before the end, "-10" parses but is below
  // 100, and so is "099".
  if (ec != std::errc() || end != v->data() + v->size() || status < 100) return std::nullopt;
  return status;
}

std::optional<base::Error> CheckFields(std::span<const HeaderField> fields) {
  // One checker takes the whole list, because the size limit applies to all fields together.
  base::FieldChecker checker(kMaxHeaderListSize);
  for (const HeaderField& f : fields) {
    if (auto bad = checker.Add(f.name, f.value)) return base::Error("http3: " + *bad);
  }
  return std::nullopt;
}

Encoder::Encoder() {
  if (nghttp3_qpack_encoder_new(&enc_, 0, nghttp3_mem_default()) != 0) throw std::bad_alloc();
}

Encoder::~Encoder() {
  nghttp3_qpack_encoder_del(enc_);
}

base::Result<void> Encoder::Encode(std::int64_t streamID, std::span<const HeaderField> fields,
                                   std::vector<std::uint8_t>& out) {
  std::vector<nghttp3_nv> nva;
  // The entries point into the strings of `fields` without copying them. The casts are there only
  // because nghttp3_nv has non-const pointers.
  nva.reserve(fields.size());
  for (const HeaderField& f : fields) {
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())),
                             f.name.size(), f.value.size(),
                             static_cast<std::uint8_t>(f.sensitive ? NGHTTP3_NV_FLAG_NEVER_INDEX
                                                                   : NGHTTP3_NV_FLAG_NONE)});
  }
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf prefix, rest, encoderStream;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&rest);
  nghttp3_buf_init(&encoderStream);
  int rv = nghttp3_qpack_encoder_encode(enc_, &prefix, &rest, &encoderStream, streamID, nva.data(),
                                        nva.size());
  if (rv == 0) {
    // Without a dynamic table nothing goes to the encoder stream.
    out.insert(out.end(), bytes(prefix).begin(), bytes(prefix).end());
    // The prefix has to come first: a decoder reads it before any field line.
    out.insert(out.end(), bytes(rest).begin(), bytes(rest).end());
  }
  // Freed on success and failure alike, with the allocator the encoder was created with.
  nghttp3_buf_free(&prefix, mem);
  nghttp3_buf_free(&rest, mem);
  nghttp3_buf_free(&encoderStream, mem);
  // This is a failure on our side, so unlike the stream errors it carries no ConnectionError.
  if (rv != 0) {
    return base::Fail(base::Errorf("http3: encoding field section: %s", nghttp3_strerror(rv)));
  }
  return base::Ok();
}

base::Result<void> Encoder::ReadDecoderStream(std::span<const std::uint8_t> data) {
  nghttp3_ssize n = nghttp3_qpack_encoder_read_decoder(enc_, data.data(), data.size());
  if (n < 0) {
    return base::Fail(ConnError(kQPACKDecoderStreamError, base::Sprintf("QPACK decoder stream: %s",
                                                                        nghttp3_strerror(int(n)))));
  }
  return base::Ok();
}

Decoder::Decoder() {
  // The two zeros are the table capacity and the number of streams that may block.
  if (nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default()) != 0) throw std::bad_alloc();
}

Decoder::~Decoder() {
  nghttp3_qpack_decoder_del(dec_);
}

// Feeds the section to nghttp3 in a loop; a call yields at most one field and tells how many bytes
// it used. On an error the fields gathered so far are dropped.
base::Result<std::vector<HeaderField>> Decoder::Decode(std::int64_t streamID,
                                                       std::span<const std::uint8_t> section) {
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, streamID, nghttp3_mem_default()) != 0) {
    throw std::bad_alloc();
  }
  std::vector<HeaderField> fields;
  base::Result<void> result = base::Ok();
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    // The final 1 says that no bytes follow this section, so a truncated one is an error rather
    // than a wait for more.
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec_, sctx, &nv, &flags, section.data(),
                                                         section.size(), 1);
    if (n < 0) {
      result = base::Fail(
          ConnError(kQPACKDecompressionFailed,
                    base::Sprintf("decoding field section: %s", nghttp3_strerror(int(n)))));
      // Leaves the loop instead of returning, so that the stream context below is still deleted.
      break;
    }
    section = section.subspan(std::size_t(n));
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      fields.push_back(HeaderField{text(nv.name), text(nv.value)});
      // An emitted field comes with a reference to its name and its value, which the caller must
      // release once they are copied.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // The second condition also ends the loop when a call neither consumes nor emits anything,
    // which would otherwise repeat forever.
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) ||
        (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT))) {
      // Without a dynamic table a section can only block when it is broken.
      result = base::Fail(
          ConnError(kQPACKDecompressionFailed, "field section refers to a dynamic table"));
      break;
    }
  }
  nghttp3_qpack_stream_context_del(sctx);
  if (!result) return base::Fail(result.error());
  return fields;
}

base::Result<void> Decoder::ReadEncoderStream(std::span<const std::uint8_t> data) {
  nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(dec_, data.data(), data.size());
  if (n < 0) {
    return base::Fail(ConnError(kQPACKEncoderStreamError, base::Sprintf("QPACK encoder stream: %s",
                                                                        nghttp3_strerror(int(n)))));
  }
  return base::Ok();
}

}  // namespace http3
