/*
 * Encodes through GnuTLS and decodes with a table of its own. The decoder takes four characters at
 * a time, gathers six bits from each into an accumulator and emits one to three bytes. Padding is
 * accepted only in the last group, and the first violation ends decoding with its position.
 */
#include "base/base64.h"

#include <gnutls/gnutls.h>

#include <array>
#include <new>

#include "base/fmt.h"

namespace base {

std::string Base64Encode(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  const gnutls_datum_t in{const_cast<unsigned char*>(data.data()),
                          static_cast<unsigned int>(data.size())};
  gnutls_datum_t out{};
  // The encoder can only fail to allocate.
  if (gnutls_base64_encode2(&in, &out) < 0) throw std::bad_alloc();
  // The library allocated the output, so it is copied and then released with the library's own
  // free.
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::string Base64Encode(std::string_view text) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

// GnuTLS's decoder skips white space, so decoding is done here, strictly.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  // Whatever is not in the alphabet stays -1, '=' included, so the decoder handles padding apart.
  t.fill(-1);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

std::unexpected<Error> Illegal(std::size_t at) {
  return Fail(Errorf("illegal base64 data at input byte %d", at));
}

}  // namespace

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  const std::size_t n = s.size();
  std::size_t si = 0;
  while (si < n) {
    std::uint32_t acc = 0;
    int have = 0;  // characters of this quantum that carry data
    for (int j = 0; j < 4; ++j) {
      // Reports where the group began: "TWFuTQ" fails at 4, not 6.
      if (si == n) return Illegal(si - j);  // input ends inside a quantum
      const char c = s[si++];
      const int v = kDecode[static_cast<unsigned char>(c)];
      if (v >= 0) {
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        ++have;
        continue;
      }
      // One data character holds only six bits, less than a byte, so padding cannot start before
      // the third place.
      if (c != '=' || j < 2) return Illegal(si - 1);
      if (j == 2) {  // a second '=' must follow
        if (si == n) return Illegal(n);
        if (s[si] != '=') return Illegal(si - 1);
        ++si;
      }
      if (si < n) return Illegal(si);  // data after the padding
      break;
    }
    // Moves a short group to the top of 24 bits. "TQ==" gives 19 and 16, so acc is 1232; shifted
    // left by 12 and read from bit 16 it yields 77, 'M'.
    acc <<= 6 * (4 - have);
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (have >= 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (have == 4) out.push_back(static_cast<std::uint8_t>(acc));
  }
  return out;
}

}  // namespace base
