/*
 * Sets up GnuTLS sessions for QUIC clients and servers and answers questions about their
 * handshake. Client and Server wrap the raw session in a tlsSession straight after gnutls_init, so
 * each later early return frees it, then apply priorities, ngtcp2's QUIC hooks, credentials and
 * ALPN. The session's user pointer leads to ref_ and from there back to the object, which is how
 * ngtcp2 reaches the connection and the ticket hook reaches the cache. attach has to come before
 * the handshake is driven, because getConn yields null until then.
 */
#include "quic/tls_session.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <vector>

#include "base/fmt.h"
#include "netip/netip.h"
#include "tls/gnutls_error.h"

namespace quic {
namespace {

// TLS 1.3 only, with the ciphers QUIC packet protection supports, and without
// the middlebox compatibility records that QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// GnuTLS reports errors as negative codes, so zero and positive results both count as success.
base::Result<void> check(int rc) {
  if (rc < 0) return base::Fail(base::Errorf("tls: %w", tls::GnuTLSError(rc)));
  return base::Ok();
}

base::Result<void> setALPN(gnutls_session_t s, const std::vector<std::string>& protos,
                           unsigned flags) {
  // With no protocols the call is skipped together with its flags, so a server with an empty list
  // does not insist on ALPN.
  if (protos.empty()) return base::Ok();
  std::vector<gnutls_datum_t> list;
  for (const std::string& p : protos) {
    // The entries point into `protos` without copying, so the strings must stay unchanged until
    // the call below returns. The const_cast only satisfies the field type.
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned int>(p.size())});
  }
  return check(gnutls_alpn_set_protocols(s, list.data(), list.size(), flags));
}

// GnuTLS passes only the session to this hook, so the object is recovered through the user pointer
// set in the constructor. Returning 0 lets processing go on even when nothing was stored.
int onTicket(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  static_cast<tlsSession*>(ref->user_data)->storeTicket();
  return 0;
}

}  // namespace

tlsSession::tlsSession(gnutls_session_int* s) : session_(s) {
  ref_.get_conn = &tlsSession::getConn;
  ref_.user_data = this;
  // GnuTLS keeps this raw address, so the object must not move while the session lives; the
  // deleted copy operations and the unique_ptr that the factories return ensure that.
  gnutls_session_set_ptr(session_, &ref_);
}

tlsSession::~tlsSession() {
  // This runs before the members are destroyed, so the credentials held by creds_ outlive the
  // session that points to them.
  gnutls_deinit(session_);
}

ngtcp2_conn* tlsSession::getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<tlsSession*>(ref->user_data)->conn_;
}

void tlsSession::attach(ngtcp2_conn* conn) {
  conn_ = conn;
  ngtcp2_conn_set_tls_native_handle(conn, session_);
}

base::Result<std::unique_ptr<tlsSession>> tlsSession::Client(const tls::Config& config) {
  std::shared_ptr<const tls::Credentials> creds = config.Creds;
  if (!creds) {
    auto roots = tls::SystemRoots();
    if (!roots) return base::Fail(roots.error());
    creds = *roots;
  }
  const std::string& name = config.ServerName;
  // Checked before gnutls_init, so there is no session to release yet.
  if (name.empty()) {
    return base::Fail(base::Error("tls: no server name to verify the certificate against"));
  }
  gnutls_session_t s;
  if (int rc = gnutls_init(&s, GNUTLS_CLIENT); rc < 0) return base::Fail(tls::GnuTLSError(rc));
  std::unique_ptr<tlsSession> t(new tlsSession(s));
  // The session stores a pointer to the native credentials rather than a copy, so this reference
  // keeps them alive, including system roots loaded just above.
  t->creds_ = creds;
  if (auto r = check(gnutls_priority_set_direct(s, kPriority, nullptr)); !r) {
    return base::Fail(r.error());
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    return base::Fail(base::Error("tls: cannot set up the session for QUIC"));
  }
  if (auto r = check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->Native())); !r) {
    return base::Fail(r.error());
  }
  if (auto r = setALPN(s, config.NextProtos, 0); !r) return base::Fail(r.error());
  if (!netip::Addr::Parse(name)) {
    if (auto r = check(gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size())); !r) {
      return base::Fail(r.error());
    }
  }
  gnutls_session_set_verify_cert(s, name.c_str(), 0);
  if (config.Cache) {
    t->cache_ = config.Cache;
    t->cacheKey_ = name;
    // The cache hands out its own copy; data that no longer parses only
    // costs the resumption.
    if (auto data = t->cache_->Get(name)) {
      (void)gnutls_session_set_data(s, data->data(), data->size());
    }
    // Hooked after the message is processed, when the ticket is already part of the session data.
    // TLS 1.3 tickets arrive after the handshake, and there may be several; each one triggers
    // another store.
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       &onTicket);
  }
  return t;
}

base::Result<std::unique_ptr<tlsSession>> tlsSession::Server(const tls::Config& config) {
  if (!config.Creds) return base::Fail(base::Error("tls: a server needs a certificate"));
  gnutls_session_t s;
  if (int rc = gnutls_init(&s, GNUTLS_SERVER); rc < 0) return base::Fail(tls::GnuTLSError(rc));
  std::unique_ptr<tlsSession> t(new tlsSession(s));
  t->creds_ = config.Creds;
  if (auto r = check(gnutls_priority_set_direct(s, kPriority, nullptr)); !r) {
    return base::Fail(r.error());
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
    return base::Fail(base::Error("tls: cannot set up the session for QUIC"));
  }
  if (auto r = check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, config.Creds->Native()));
      !r) {
    return base::Fail(r.error());
  }
  // The server's order of protocols decides, and a client offering none of them fails the
  // handshake.
  if (auto r = setALPN(s, config.NextProtos, GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY);
      !r) {
    return base::Fail(r.error());
  }
  // Without a ticket key this step is skipped, so the session is not set up to issue tickets.
  if (config.Tickets) {
    t->ticketKey_ = config.Tickets;
    auto key = config.Tickets->Bytes();
    gnutls_datum_t d{const_cast<unsigned char*>(key.data()), static_cast<unsigned int>(key.size())};
    if (auto r = check(gnutls_session_ticket_enable_server(s, &d)); !r) {
      return base::Fail(r.error());
    }
  }
  return t;
}

void tlsSession::storeTicket() {
  if (!cache_) return;
  gnutls_datum_t d{};
  // GnuTLS allocates the data, which is copied into the vector and then freed here. A failure only
  // means there is nothing new to resume from.
  if (gnutls_session_get_data2(session_, &d) < 0) return;
  cache_->Put(cacheKey_, std::vector<std::uint8_t>(d.data, d.data + d.size));
  gnutls_free(d.data);
}

std::string tlsSession::alpn() const {
  gnutls_datum_t proto{};
  // Empty when no protocol was agreed. The name is not NUL-terminated, hence the explicit size
  // below.
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

bool tlsSession::resumed() const {
  return gnutls_session_is_resumed(session_) != 0;
}

base::Error tlsSession::failure(int ngtcp2Error) const {
  if (unsigned status = gnutls_session_get_verify_cert_status(session_); status != 0) {
    gnutls_datum_t text{};
    std::string reason = "unknown reason";
    // On success GnuTLS allocates the text, which must be freed once `reason` holds its own
    // string; otherwise the default reason stays.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      reason = tls::Phrase(reinterpret_cast<const char*>(text.data));
      gnutls_free(text.data);
    }
    return base::Errorf("tls handshake: certificate verification failed: %s", reason);
  }
  // conn_ is null before attach; then, or when no TLS error is recorded, the ngtcp2 code supplies
  // the message.
  if (conn_ != nullptr) {
    if (int rc = ngtcp2_conn_get_tls_error(conn_); rc < 0) {
      return base::Errorf("tls handshake: %w", tls::GnuTLSError(rc));
    }
  }
  return base::Errorf("tls handshake: %s", ngtcp2_strerror(ngtcp2Error));
}

}  // namespace quic
