// GnuTLS certificate credentials as an owned value: the roots a client
// trusts, or the certificate chain and key a server presents.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

struct gnutls_certificate_credentials_st;

namespace tls {

class Credentials {
 public:
  // Empty credentials: no roots, no certificate.
  static base::Result<std::shared_ptr<Credentials>> New();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Adds the system's trusted roots; returns how many were added.
  base::Result<int> AddSystemRoots();
  // Adds every certificate block of PEM text as a trusted root, skipping
  // damaged ones; returns how many were added (0 when the text holds none).
  base::Result<int> AddRootsPEM(std::string_view pem);
  // Adds one DER certificate as a trusted root.
  base::Result<void> AddRootDER(std::span<const std::uint8_t> der);
  // Sets the certificate chain (leaf first) and private key a server presents.
  base::Result<void> SetKeyPairPEM(std::string_view chainPEM, std::string_view keyPEM);

  // The GnuTLS handle (gnutls_certificate_credentials_t). Credentials must
  // not be changed once a session uses them.
  gnutls_certificate_credentials_st* Native() const { return creds_; }

 private:
  explicit Credentials(gnutls_certificate_credentials_st* c) : creds_(c) {}
  gnutls_certificate_credentials_st* creds_;
};

// Credentials that trust the system's roots, made once per process. An
// unreadable system store gives empty credentials.
base::Result<std::shared_ptr<const Credentials>> SystemRoots();

}  // namespace tls
