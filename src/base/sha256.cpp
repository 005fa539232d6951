/*
 * Computes SHA-256 digests through GnuTLS, in one call for data in memory and in pieces of 64 KiB
 * for a file, so a large file need not fit in memory. Failing to set up the hash ends the program,
 * while a file that cannot be opened gives an error naming the path.
 */
#include "base/sha256.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/atomic_file.h"
#include "base/oserror.h"

namespace base {

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  // Hashing into a fixed buffer fails only when GnuTLS lacks SHA-256 altogether.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest.data()) < 0) {
    std::abort();
  }
  return digest;
}

Sha256Digest Sha256(std::string_view text) {
  return Sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<Sha256Digest> Sha256File(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return Fail(ErrnoError("sha256 " + path, errno));
  gnutls_hash_hd_t h = nullptr;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) std::abort();
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and sets failbit, so gcount, not the stream state, tells
    // how much to hash.
    if (in.gcount() > 0) gnutls_hash(h, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  Sha256Digest digest{};
  // This also frees the handle, so it comes before the return for a read error.
  gnutls_hash_deinit(h, digest.data());
  if (in.bad()) return Fail(Error("sha256 " + path + ": read error"));
  return digest;
}

}  // namespace base
