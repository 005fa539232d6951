/*
 * Turns field lists into HPACK blocks and back through nghttp2, keeping one deflater or inflater
 * for the object's lifetime because both carry a dynamic table from block to block. Encoding takes
 * a whole list at once. Decoding takes a block in fragments: Feed drives the inflater, hands every
 * emitted field to add for checking, and resets the per-block state once the block is complete.
 */
#include "http2/hpack.h"

#include <nghttp2/nghttp2.h>

#include <new>

#include "base/fmt.h"

namespace http2 {
namespace {

// A block may take a little more room encoded than its fields count for: the
// table-size updates in front and the length prefixes of short fields.
constexpr std::size_t kEncodedSlack = 1024;

base::Error compressionError(std::string message) {
  return base::Error::WithDetail("http2: " + message, ConnectionError{kCompressionError});
}

base::Error protocolError(std::string message) {
  return base::Error::WithDetail("http2: " + message, ConnectionError{kProtocolError});
}

std::string text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Encoder::Encoder(std::size_t maxTableSize) {
  if (nghttp2_hd_deflate_new(&deflater_, maxTableSize) != 0) throw std::bad_alloc();
}

Encoder::~Encoder() {
  nghttp2_hd_deflate_del(deflater_);
}

base::Result<void> Encoder::Encode(std::span<const HeaderField> fields,
                                   std::vector<std::uint8_t>& out) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const HeaderField& f : fields) {
    // The casts drop const to fit nghttp2's struct. The entries point into the caller's strings,
    // which must stay put until the deflate call returns.
    nva.push_back(nghttp2_nv{
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
        f.value.size(),
        static_cast<std::uint8_t>(f.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
  }
  std::size_t start = out.size();
  // Grows out to the worst-case size, then trims it to what was written: with 9 bytes already
  // there, a bound of 100 and n = 20, out ends at 29 bytes. On failure it goes back to 9.
  out.resize(start + nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()));
  ssize_t n = nghttp2_hd_deflate_hd(deflater_, out.data() + start, out.size() - start, nva.data(),
                                    nva.size());
  if (n < 0) {
    out.resize(start);
    return base::Fail(base::Errorf("http2: encoding header block: %s", nghttp2_strerror(int(n))));
  }
  out.resize(start + std::size_t(n));
  return base::Ok();
}

Decoder::Decoder(std::uint32_t maxHeaderListSize)
    : maxListSize_(maxHeaderListSize), checker_(maxHeaderListSize) {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) throw std::bad_alloc();
}

Decoder::~Decoder() {
  nghttp2_hd_inflate_del(inflater_);
}

base::Result<void> Decoder::Feed(std::span<const std::uint8_t> fragment, bool last,
                                 std::vector<HeaderField>& out) {
  encodedSize_ += fragment.size();
  // The sum runs over all fragments of a block and is checked before inflating: with a limit of
  // 1000, fragments of 1500 and 600 bytes fail at the second, since 2100 exceeds 2024.
  if (encodedSize_ > std::size_t(maxListSize_) + kEncodedSlack) {
    return base::Fail(protocolError(
        base::Sprintf("header block larger than the limit of %d bytes", maxListSize_)));
  }
  const std::uint8_t* in = fragment.data();
  std::size_t left = fragment.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, last ? 1 : 0);
    if (n < 0) {
      return base::Fail(
          compressionError(base::Sprintf("decoding header block: %s", nghttp2_strerror(int(n)))));
    }
    in += n;
    left -= std::size_t(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      auto r = add(std::span(nv.name, nv.namelen), std::span(nv.value, nv.valuelen), out);
      if (!r) return r;
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      checker_.Reset();
      encodedSize_ = 0;
      return base::Ok();
    }
    // A call that emitted a field may have more to give without new input, so the loop ends on a
    // call that emitted nothing and left no bytes.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  if (last) return base::Fail(compressionError("truncated header block"));
  return base::Ok();
}

base::Result<void> Decoder::add(std::span<const std::uint8_t> name,
                                std::span<const std::uint8_t> value,
                                std::vector<HeaderField>& out) {
  HeaderField f{text(name), text(value)};
  if (auto bad = checker_.Add(f.name, f.value)) return base::Fail(protocolError(*bad));
  out.push_back(std::move(f));
  return base::Ok();
}

}  // namespace http2
