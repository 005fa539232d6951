/*
 * Encrypts and authenticates tunnel files under a key held in memory. Seal builds the whole
 * envelope in one string, and Unseal reads it back by the same offsets, so a change to the layout
 * must be made in both. Each call opens its own cipher handle, and the calls share only the key,
 * which does not change until the destructor wipes it.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <type_traits>

#include "base/fmt.h"
#include "confstore/sealer.h"
#include "tls/gnutls_error.h"

namespace confstore {

const base::Error ErrEmptyFile("empty file");

namespace {

// Marks the envelope's layout, so that a later format can be told apart.
constexpr std::string_view kFormatTag = "VSL1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

class keySealer final : public Sealer {
 public:
  explicit keySealer(const SealingKey& key) : key_(key) {}
  // A plain memset on memory about to be freed could be optimised away; gnutls_memset is not.
  ~keySealer() override { gnutls_memset(key_.data(), 0, key_.size()); }

  base::Result<std::string> Seal(std::string_view plain) const override {
    const std::size_t head = kFormatTag.size() + kNonceSize;
    // For 100 bytes of text this is 4 + 12 + 100 + 16 = 132 bytes.
    std::string out(head + plain.size() + kTagSize, '\0');
    out.replace(0, kFormatTag.size(), kFormatTag);
    auto* nonce = reinterpret_cast<std::uint8_t*>(out.data() + kFormatTag.size());
    // Each call needs a new nonce: repeating one under the same key breaks GCM's secrecy and its
    // authentication.
    if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, nonce, kNonceSize); rc < 0) {
      return base::Fail(base::Errorf("sealing: %w", tls::GnuTLSError(rc)));
    }
    auto cipher = open();
    if (!cipher) return base::Fail(base::Errorf("sealing: %w", cipher.error()));
    // Goes in as the room for ciphertext and tag, and comes back as the bytes written.
    std::size_t len = plain.size() + kTagSize;
    int rc = gnutls_aead_cipher_encrypt(cipher->get(), nonce, kNonceSize, kSealEntropy.data(),
                                        kSealEntropy.size(), kTagSize, plain.data(), plain.size(),
                                        out.data() + head, &len);
    if (rc < 0) return base::Fail(base::Errorf("sealing: %w", tls::GnuTLSError(rc)));
    out.resize(head + len);
    return out;
  }

  base::Result<std::string> Unseal(std::string_view sealed) const override {
    const std::size_t head = kFormatTag.size() + kNonceSize;
    // The shortest envelope is 4 + 12 + 16 = 32 bytes, an empty text. The size test also keeps the
    // subtractions of head below from wrapping.
    if (sealed.size() < head + kTagSize || !sealed.starts_with(kFormatTag)) {
      return base::Fail(base::Error("unsealing: not a sealed tunnel file"));
    }
    auto cipher = open();
    if (!cipher) return base::Fail(base::Errorf("unsealing: %w", cipher.error()));
    // Sized for ciphertext and tag, so 16 bytes more than the text; the resize below cuts it to
    // the length decrypted.
    std::string out(sealed.size() - head, '\0');
    std::size_t len = out.size();
    int rc =
        gnutls_aead_cipher_decrypt(cipher->get(), sealed.data() + kFormatTag.size(), kNonceSize,
                                   kSealEntropy.data(), kSealEntropy.size(), kTagSize,
                                   sealed.data() + head, sealed.size() - head, out.data(), &len);
    // GCM cannot tell a wrong key from altered bytes, hence the two causes in one message.
    if (rc < 0) {
      return base::Fail(
          base::Error("unsealing: the file is damaged or was sealed on another machine"));
    }
    out.resize(len);
    return out;
  }

 private:
  using Cipher = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>,
                                 void (*)(gnutls_aead_cipher_hd_t)>;

  base::Result<Cipher> open() const {
    gnutls_datum_t k{const_cast<std::uint8_t*>(key_.data()), static_cast<unsigned>(key_.size())};
    gnutls_aead_cipher_hd_t h = nullptr;
    if (int rc = gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &k); rc < 0) {
      return base::Fail(tls::GnuTLSError(rc));
    }
    return Cipher(h, gnutls_aead_cipher_deinit);
  }

  SealingKey key_;
};

}  // namespace

std::shared_ptr<const Sealer> KeySealer(const SealingKey& key) {
  return std::make_shared<keySealer>(key);
}

}  // namespace confstore
