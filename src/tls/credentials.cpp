/*
 * Builds GnuTLS certificate credentials: trusted roots from the system store, PEM text or DER
 * bytes, or a chain with its key. PEM roots are first split by PEMBlocks, then take the same DER
 * import as a single root. SystemRoots loads one set for the whole process and shares it through
 * pointers to const, which keeps the adding methods out of reach.
 */
#include "tls/credentials.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <mutex>
#include <string>

#include "base/fmt.h"
#include "tls/gnutls_error.h"
#include "tls/pem.h"

namespace tls {
namespace {

// Points into the caller's memory without copying, so that memory must outlive the GnuTLS call.
gnutls_datum_t Datum(const void* p, std::size_t n) {
  return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(p)),
                        static_cast<unsigned int>(n)};
}

// Adds one parsed certificate to the trust list.
base::Result<void> addTrusted(gnutls_certificate_credentials_t creds, const gnutls_datum_t& data,
                              gnutls_x509_crt_fmt_t format) {
  gnutls_x509_crt_t crt;
  if (int rc = gnutls_x509_crt_init(&crt); rc < 0) return base::Fail(GnuTLSError(rc));
  int rc = gnutls_x509_crt_import(crt, &data, format);
  // Success here is a count of certificates, not 0, hence the tests on sign; crt is freed on
  // either path.
  if (rc >= 0) rc = gnutls_certificate_set_x509_trust(creds, &crt, 1);
  gnutls_x509_crt_deinit(crt);
  if (rc < 0) return base::Fail(GnuTLSError(rc));
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Credentials>> Credentials::New() {
  gnutls_certificate_credentials_t c;
  if (int rc = gnutls_certificate_allocate_credentials(&c); rc < 0) {
    return base::Fail(GnuTLSError(rc));
  }
  return std::shared_ptr<Credentials>(new Credentials(c));
}

// A GnuTLS session keeps only a pointer to its credentials, so the last shared_ptr must go after
// it.
Credentials::~Credentials() {
  gnutls_certificate_free_credentials(creds_);
}

base::Result<int> Credentials::AddSystemRoots() {
  int n = gnutls_certificate_set_x509_system_trust(creds_);
  if (n < 0) return base::Fail(GnuTLSError(n));
  return n;
}

base::Result<int> Credentials::AddRootsPEM(std::string_view pem) {
  // Each certificate block on its own, so that a damaged block is skipped
  // instead of costing the others.
  int added = 0;
  for (const PEMBlock& b : PEMBlocks(pem)) {
    if (b.Type != "CERTIFICATE" || b.Err) continue;
    // Valid base64 that is no certificate goes uncounted too: three blocks, one of them bad, give
    // 2.
    if (addTrusted(creds_, Datum(b.Bytes.data(), b.Bytes.size()), GNUTLS_X509_FMT_DER)) ++added;
  }
  return added;
}

base::Result<void> Credentials::AddRootDER(std::span<const std::uint8_t> der) {
  return addTrusted(creds_, Datum(der.data(), der.size()), GNUTLS_X509_FMT_DER);
}

base::Result<void> Credentials::SetKeyPairPEM(std::string_view chainPEM, std::string_view keyPEM) {
  gnutls_datum_t cert = Datum(chainPEM.data(), chainPEM.size());
  gnutls_datum_t key = Datum(keyPEM.data(), keyPEM.size());
  int rc =
      gnutls_certificate_set_x509_key_mem2(creds_, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return base::Fail(base::Errorf("certificate and key: %w", GnuTLSError(rc)));
  return base::Ok();
}

base::Result<std::shared_ptr<const Credentials>> SystemRoots() {
  static std::once_flag once;
  static base::Result<std::shared_ptr<const Credentials>> roots =
      base::Fail(base::Error("system roots not loaded"));
  std::call_once(once, [] {
    auto c = Credentials::New();
    // call_once does not run again after this, so the failure is what later calls return as well.
    if (!c) {
      roots = base::Fail(c.error());
      return;
    }
    (void)(*c)->AddSystemRoots();  // an unreadable store leaves no roots
    roots = std::shared_ptr<const Credentials>(*c);
  });
  return roots;
}

}  // namespace tls
