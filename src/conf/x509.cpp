/*
 * Tests whether bytes parse as a DER certificate by importing them into a temporary GnuTLS object;
 * neither trust nor expiry is looked at.
 */
#include "conf/x509.h"

#include <gnutls/x509.h>

#include "base/fmt.h"

namespace conf {

base::Result<void> checkCertificateDER(std::span<const std::uint8_t> der) {
  gnutls_x509_crt_t crt;
  if (int rc = gnutls_x509_crt_init(&crt); rc < 0) {
    return base::Fail(base::Errorf("x509: %s", gnutls_strerror(rc)));
  }
  gnutls_datum_t data{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  int rc = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_DER);
  // Released before rc is examined, so a failed import does not leak it.
  gnutls_x509_crt_deinit(crt);
  if (rc < 0) return base::Fail(base::Errorf("x509: %s", gnutls_strerror(rc)));
  return base::Ok();
}

}  // namespace conf
