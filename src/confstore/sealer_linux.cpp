/*
 * Seals tunnel files under a key stored in a file beside the configuration directory. The key is
 * read anew for each call and handed to a KeySealer that lives for that one operation. Only Seal
 * creates a missing key; Unseal fails instead, since a new key could not open a file sealed before
 * it.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include "base/atomic_file.h"
#include "base/fmt.h"
#include "confstore/sealer.h"
#include "confstore/sys.h"
#include "tls/gnutls_error.h"

namespace confstore {

namespace {

// Reads the key; nullopt when there is no key file yet. The file must be a
// regular file of exactly the key's size.
base::Result<std::optional<SealingKey>> readKey(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  // Comes before the ec test, as a missing file may set ec too and here only means that no key was
  // made yet.
  if (st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return base::Fail(base::FsError("stat", path, ec));
  if (st.type() != std::filesystem::file_type::regular) {
    return base::Fail(base::Errorf("sealing key %s: not a regular file", path));
  }
  // The 'e' sets close-on-exec, so a child process does not inherit the open key file.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f)
    return base::Fail(base::FsError("open", path, std::error_code(errno, std::generic_category())));
  SealingKey key;
  const std::size_t n = std::fread(key.data(), 1, key.size(), f);
  // One more read tells an exact file from a longer one: 31 bytes fail by n, 33 by more.
  const bool more = n == key.size() && std::fgetc(f) != EOF;
  std::fclose(f);
  if (n != key.size() || more) {
    gnutls_memset(key.data(), 0, key.size());
    return base::Fail(base::Errorf("sealing key %s: damaged (not %d bytes)", path, key.size()));
  }
  return key;
}

// Makes a new key file, or takes the one another writer made first: the key
// is written whole under a temporary name and linked into place, which fails
// when the name exists.
base::Result<SealingKey> createKey(const std::string& path) {
  SealingKey key;
  if (int rc = gnutls_rnd(GNUTLS_RND_KEY, key.data(), key.size()); rc < 0) {
    return base::Fail(base::Errorf("sealing key %s: %w", path, tls::GnuTLSError(rc)));
  }
  // The temporary file sits in the key's own directory because a hard link cannot cross file
  // systems.
  const std::string tmp = path + ".tmp-" + std::to_string(std::random_device{}());
  auto written = base::WriteNewFile(
      tmp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  gnutls_memset(key.data(), 0, key.size());
  if (!written) return base::Fail(written.error());
  // A rename would replace an existing key, and files already sealed under that key could no
  // longer be opened.
  const int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because unlink may overwrite errno.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) {
    return base::Fail(base::FsError("link", path, std::error_code(err, std::generic_category())));
  }
  // Read back rather than kept from above: after EEXIST the file holds the other writer's key, and
  // a text sealed under ours could never be opened.
  auto got = readKey(path);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Fail(base::Errorf("sealing key %s: vanished while it was made", path));
  return **got;
}

class keyFileSealer final : public Sealer {
 public:
  explicit keyFileSealer(std::string keyPath) : keyPath_(std::move(keyPath)) {}

  base::Result<std::string> Seal(std::string_view plain) const override {
    auto key = readKey(keyPath_);
    if (!key) return base::Fail(key.error());
    SealingKey k;
    if (*key) {
      k = **key;
    } else {
      auto made = createKey(keyPath_);
      if (!made) return base::Fail(made.error());
      k = *made;
    }
    // The temporary sealer is destroyed at the end of this statement and wipes its own copy of the
    // key.
    auto out = KeySealer(k)->Seal(plain);
    gnutls_memset(k.data(), 0, k.size());
    if (key && *key) gnutls_memset((*key)->data(), 0, k.size());
    return out;
  }

  base::Result<std::string> Unseal(std::string_view sealed) const override {
    auto key = readKey(keyPath_);
    if (!key) return base::Fail(key.error());
    if (!*key) {
      return base::Fail(base::Errorf(
          "unsealing: no sealing key %s: the file was sealed on another machine", keyPath_));
    }
    auto out = KeySealer(**key)->Unseal(sealed);
    gnutls_memset((*key)->data(), 0, (*key)->size());
    return out;
  }

 private:
  std::string keyPath_;
};

}  // namespace

std::shared_ptr<const Sealer> PlatformSealer(const std::string& dir) {
  std::filesystem::path p = base::FsPath(dir).lexically_normal();
  // Normalising keeps a trailing slash: "/etc/x/" has no file name, so its parent "/etc/x" is
  // taken and the key is "/etc/x.key", not "/etc/x/.key" inside the directory.
  if (!p.has_filename()) p = p.parent_path();  // "dir/" names "dir"
  return std::make_shared<keyFileSealer>(base::FsText(p) + ".key");
}

}  // namespace confstore
