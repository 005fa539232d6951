// The TLS side of a QUIC connection: a GnuTLS session that ngtcp2's crypto
// helpers drive, set up from the connection's TLS settings.
#pragma once

#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "tls/config.h"

struct gnutls_session_int;

namespace quic {

class tlsSession {
 public:
  // A client session: the server name sent and verified, the trusted roots,
  // the ALPN list, and resumption from the settings' cache when it holds a
  // session for the server name (the cache hands out a copy, so no two
  // connections share one). Without early data.
  static base::Result<std::unique_ptr<tlsSession>> Client(const tls::Config& config);
  // A server session: the certificate, the ALPN list (one must match) and
  // session tickets when the settings carry a ticket key.
  static base::Result<std::unique_ptr<tlsSession>> Server(const tls::Config& config);
  ~tlsSession();
  tlsSession(const tlsSession&) = delete;
  tlsSession& operator=(const tlsSession&) = delete;

  // Ties the session to its connection; ngtcp2 finds the connection through it.
  void attach(ngtcp2_conn* conn);
  gnutls_session_int* native() const { return session_; }

  // After the handshake: the agreed ALPN protocol and whether it resumed.
  std::string alpn() const;
  bool resumed() const;
  // Why the handshake failed, from what the TLS library recorded.
  base::Error failure(int ngtcp2Error) const;
  // Client: keeps the session's resumption data in the cache.
  void storeTicket();

 private:
  explicit tlsSession(gnutls_session_int* s);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

  gnutls_session_int* session_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::shared_ptr<const tls::Credentials> creds_;
  std::shared_ptr<const tls::TicketKey> ticketKey_;
  std::shared_ptr<tls::SessionCache> cache_;
  std::string cacheKey_;
};

}  // namespace quic
