/*
 * Takes a session ticket key from GnuTLS into a vector and overwrites both buffers before they are
 * freed.
 */
#include "tls/ticket_key.h"

#include <gnutls/gnutls.h>

#include "tls/gnutls_error.h"

namespace tls {

base::Result<std::shared_ptr<const TicketKey>> TicketKey::Generate() {
  gnutls_datum_t d{};
  if (int rc = gnutls_session_ticket_key_generate(&d); rc < 0) return base::Fail(GnuTLSError(rc));
  std::vector<std::uint8_t> key(d.data, d.data + d.size);
  // Unlike a plain memset, this is not optimised away before the free.
  gnutls_memset(d.data, 0, d.size);
  gnutls_free(d.data);
  return std::shared_ptr<const TicketKey>(new TicketKey(std::move(key)));
}

TicketKey::~TicketKey() {
  gnutls_memset(key_.data(), 0, key_.size());
}

}  // namespace tls
