/*
 * Runs a TLS client or server over another connection by way of GnuTLS. make sets up the session,
 * the first Handshake, Read or Write performs the handshake, and GnuTLS moves its bytes through
 * the Transport callbacks, which note the underlying error in the Conn. Read and Write hold
 * separate locks, so one thread may read while another writes, and their lasting errors are kept
 * and returned again. Close waits for neither lock: it marks the Conn closed and closes the
 * connection beneath, which releases blocked calls.
 */
#include "tls/conn.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/fmt.h"
#include "netip/netip.h"
#include "tls/gnutls_error.h"

namespace tls {
namespace {

using namespace std::chrono_literals;

// Bytes read from the connection beneath at a time: two full records.
constexpr std::size_t kReadAhead = 2 * (16384 + 256 + 5);

// How long Close waits to hand close_notify to a slow peer.
constexpr auto kCloseNotifyTimeout = 1s;

// The entries point into the strings of protos, which must outlive the list; the const_cast only
// satisfies the C type.
std::vector<gnutls_datum_t> protocolList(const std::vector<std::string>& protos) {
  std::vector<gnutls_datum_t> out;
  for (const std::string& p : protos) {
    out.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                   static_cast<unsigned int>(p.size())});
  }
  return out;
}

bool isIPLiteral(const std::string& name) {
  return netip::Addr::Parse(name).has_value();
}

}  // namespace

// GnuTLS calls these to move bytes; they run the connection beneath with its
// deadlines and keep its error, which GnuTLS itself only sees as errno.
struct Transport {
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* c = static_cast<Conn*>(p);
    // GnuTLS asks for a record header, then for its body: one read beneath
    // fetches both, and often the records after them.
    if (c->rpos_ == c->rend_) {
      // Up to 2 * 16645 = 33290 bytes come in at once. If 1000 arrive for a 5-byte header request,
      // 995 stay buffered and the next pull copies from offset 5 without reading again.
      if (c->rbuf_.empty()) c->rbuf_.resize(kReadAhead);
      auto n = c->raw_->Read(c->rbuf_);
      if (!n) return pullFailed(c, n.error());
      c->rpos_ = 0;
      c->rend_ = *n;
    }
    std::size_t n = std::min(len, c->rend_ - c->rpos_);
    std::memcpy(data, c->rbuf_.data() + c->rpos_, n);
    c->rpos_ += n;
    return static_cast<ssize_t>(n);
  }

  static ssize_t pullFailed(Conn* c, const base::Error& err) {
    // 0 tells GnuTLS that the stream ended. A timeout becomes EAGAIN, which GnuTLS does not treat
    // as fatal, so the session can go on; other errors become EIO.
    if (err.Is(net::kEOF)) return 0;
    c->pullErr_ = err;
    gnutls_transport_set_errno(c->session_, err.Is(net::kTimeout) ? EAGAIN : EIO);
    return -1;
  }

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    auto* c = static_cast<Conn*>(p);
    auto r = c->raw_->Write(std::span(static_cast<const std::uint8_t*>(data), len));
    if (r) return static_cast<ssize_t>(len);
    // Reading can push as well, for instance an alert, so pushErr_ needs a lock of its own; the
    // first error is the one kept.
    std::lock_guard lock(c->pushMu_);
    if (!c->pushErr_) c->pushErr_ = r.error();
    gnutls_transport_set_errno(c->session_, EIO);
    return -1;
  }

  // The transport blocks by itself; GnuTLS only asks before reading.
  static int pullTimeout(gnutls_transport_ptr_t, unsigned int) { return 1; }

  // Runs inside the GnuTLS call that took in the ticket, on that caller's thread; returning 0 lets
  // the session go on even if nothing was stored.
  static int ticketHook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    static_cast<Conn*>(gnutls_session_get_ptr(s))->storeSession();
    return 0;
  }
};

base::Result<std::unique_ptr<Conn>> Conn::Client(std::unique_ptr<net::Conn> raw,
                                                 const Config& config) {
  return make(std::move(raw), config, true);
}

base::Result<std::unique_ptr<Conn>> Conn::Server(std::unique_ptr<net::Conn> raw,
                                                 const Config& config) {
  return make(std::move(raw), config, false);
}

base::Result<std::unique_ptr<Conn>> Conn::make(std::unique_ptr<net::Conn> raw, const Config& config,
                                               bool client) {
  std::shared_ptr<const Credentials> creds = config.Creds;
  if (!creds) {
    if (!client) return base::Fail(base::Error("tls: a server needs a certificate"));
    auto roots = SystemRoots();
    if (!roots) return base::Fail(roots.error());
    creds = *roots;
  }
  if (client && config.ServerName.empty()) {
    return base::Fail(base::Error("tls: no server name to verify the certificate against"));
  }

  gnutls_session_t s;
  if (int rc = gnutls_init(&s, client ? GNUTLS_CLIENT : GNUTLS_SERVER); rc < 0) {
    return base::Fail(GnuTLSError(rc));
  }
  // From here c owns the session and the connection, so each failed step below releases both
  // through the destructor.
  std::unique_ptr<Conn> c(new Conn(std::move(raw), s, client));
  auto check = [](int rc) -> base::Result<void> {
    if (rc < 0) return base::Fail(base::Errorf("tls: %w", GnuTLSError(rc)));
    return base::Ok();
  };
  // GnuTLS does not copy credentials; holding them here keeps them alive until gnutls_deinit.
  c->creds_ = creds;
  if (auto r = check(gnutls_set_default_priority(s)); !r) return base::Fail(r.error());
  if (auto r = check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->Native())); !r) {
    return base::Fail(r.error());
  }
  if (!config.NextProtos.empty()) {
    auto list = protocolList(config.NextProtos);
    unsigned flags = client ? 0 : GNUTLS_ALPN_SERVER_PRECEDENCE;
    if (auto r = check(gnutls_alpn_set_protocols(s, list.data(), list.size(), flags)); !r) {
      return base::Fail(r.error());
    }
  }
  if (client) {
    const std::string& name = config.ServerName;
    if (!isIPLiteral(name)) {
      if (auto r = check(gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size()));
          !r) {
        return base::Fail(r.error());
      }
    }
    // GnuTLS keeps the pointer to the name, so it gets the member's text and not that of config,
    // which may be gone by the handshake.
    c->serverName_ = name;
    gnutls_session_set_verify_cert(s, c->serverName_.c_str(), 0);
    if (config.Cache) {
      c->cache_ = config.Cache;
      c->cacheKey_ = name;
      if (auto data = c->cache_->Get(name)) {
        // Stale or foreign data only costs the resumption.
        (void)gnutls_session_set_data(s, data->data(), data->size());
      }
      gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                         &Transport::ticketHook);
    }
  } else if (config.Tickets) {
    auto key = config.Tickets->Bytes();
    gnutls_datum_t d{const_cast<unsigned char*>(key.data()), static_cast<unsigned int>(key.size())};
    if (auto r = check(gnutls_session_ticket_enable_server(s, &d)); !r) {
      return base::Fail(r.error());
    }
  }
  return c;
}

Conn::Conn(std::unique_ptr<net::Conn> raw, gnutls_session_int* session, bool client)
    : raw_(std::move(raw)), session_(session), client_(client) {
  // The callbacks get this back as a raw pointer, so a Conn must stay at one address; make hands
  // it out in a unique_ptr.
  gnutls_session_set_ptr(session_, this);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, &Transport::pull);
  gnutls_transport_set_push_function(session_, &Transport::push);
  gnutls_transport_set_pull_timeout_function(session_, &Transport::pullTimeout);
  // Deadlines on the connection beneath bound every wait.
  gnutls_handshake_set_timeout(session_, 0);
}

// Close comes first because close_notify still needs the session.
Conn::~Conn() {
  (void)Close();
  gnutls_deinit(session_);
}

void Conn::storeSession() {
  if (!cache_) return;
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(session_, &d) < 0) return;
  cache_->Put(cacheKey_, std::vector<std::uint8_t>(d.data, d.data + d.size));
  gnutls_free(d.data);
}

// Picks the most telling error: the transport's own, then the reason a certificate was refused,
// then the GnuTLS code.
base::Error Conn::transportOr(const char* what, long rc, std::optional<base::Error>& transportErr) {
  if (transportErr) return base::Errorf("%s: %w", what, *transportErr);
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    unsigned status = gnutls_session_get_verify_cert_status(session_);
    gnutls_datum_t text{};
    std::string reason = "unknown reason";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      reason = Phrase(reinterpret_cast<const char*>(text.data));
      gnutls_free(text.data);
    }
    return base::Errorf("%s: certificate verification failed: %s", what, reason);
  }
  return base::Errorf("%s: %w", what, GnuTLSError(static_cast<int>(rc)));
}

base::Result<void> Conn::Handshake() {
  // The fast path takes no lock: handshakeErr_ is written before the release store, so whoever
  // loads true sees its final value. The outcome, a failure or timeout included, is decided once
  // and returned to every later call.
  if (handshakeDone_.load(std::memory_order_acquire)) {
    if (handshakeErr_) return base::Fail(*handshakeErr_);
    return base::Ok();
  }
  std::lock_guard lock(handshakeMu_);
  if (!handshakeDone_.load()) {
    auto r = handshakeLocked();
    if (!r) handshakeErr_ = r.error();
    handshakeDone_.store(true, std::memory_order_release);
  }
  if (handshakeErr_) return base::Fail(*handshakeErr_);
  return base::Ok();
}

base::Result<void> Conn::handshakeLocked() {
  if (closed_.load()) return base::Fail(net::kClosed);
  int rc;
  // Non-fatal results such as a warning alert go round again, unless the transport noted an error.
  do {
    rc = gnutls_handshake(session_);
    // A timeout beneath shows as GNUTLS_E_AGAIN; the deadline is final here.
  } while (rc < 0 && !gnutls_error_is_fatal(rc) && rc != GNUTLS_E_AGAIN && !pullErr_ && !pushErr_);
  if (rc < 0) {
    std::optional<base::Error> cause = pullErr_ ? pullErr_ : pushErr_;
    return base::Fail(transportOr("tls handshake", rc, cause));
  }
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  resumed_ = gnutls_session_is_resumed(session_) != 0;
  // Before TLS 1.3 the session is complete now; later versions deliver a
  // ticket after the handshake, caught by the hook.
  if (client_ && gnutls_protocol_get_version(session_) != GNUTLS_TLS1_3) storeSession();
  return base::Ok();
}

base::Result<std::size_t> Conn::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(readMu_);
  if (closed_.load()) return base::Fail(net::kClosed);
  if (readErr_) return base::Fail(*readErr_);
  if (auto h = Handshake(); !h) return base::Fail(h.error());
  for (;;) {
    // A timeout noted by an earlier call would otherwise be taken for the cause of this result.
    pullErr_.reset();
    ssize_t n = gnutls_record_recv(session_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      readErr_ = net::kEOF;  // close_notify
      return base::Fail(net::kEOF);
    }
    // Closing beneath makes a blocked read fail with some transport error; the caller is told of
    // the close instead.
    if (closed_.load()) return base::Fail(net::kClosed);
    if (pullErr_ && pullErr_->Is(net::kTimeout)) return base::Fail(*pullErr_);  // may retry
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_REHANDSHAKE ||
        n == GNUTLS_E_WARNING_ALERT_RECEIVED) {
      continue;
    }
    // A peer that closes the stream without close_notify ends it all the same.
    if (n == GNUTLS_E_PREMATURE_TERMINATION && !pullErr_) {
      readErr_ = net::kEOF;
    } else if (pullErr_) {
      readErr_ = *pullErr_;
    } else {
      readErr_ = transportOr("tls", n, pullErr_);
    }
    return base::Fail(*readErr_);
  }
}

base::Result<void> Conn::Write(std::span<const std::uint8_t> buf) {
  std::lock_guard lock(writeMu_);
  if (closed_.load()) return base::Fail(net::kClosed);
  if (writeErr_) return base::Fail(*writeErr_);
  if (auto h = Handshake(); !h) return base::Fail(h.error());
  while (!buf.empty()) {
    // One call sends at most one record. With records of 16384 bytes, 40000 bytes go out as 16384,
    // 16384 and 7232; an empty buf only makes sure of the handshake.
    ssize_t n = gnutls_record_send(session_, buf.data(), buf.size());
    if (n > 0) {
      buf = buf.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (closed_.load()) return base::Fail(net::kClosed);
    std::optional<base::Error> cause;
    {
      std::lock_guard plock(pushMu_);
      cause = pushErr_;
    }
    // Kept for good, since a failed send may have left part of a record on the wire and the peer
    // could not decode what follows.
    writeErr_ = cause ? *cause : transportOr("tls", n, cause);
    return base::Fail(*writeErr_);
  }
  return base::Ok();
}

base::Result<void> Conn::Close() {
  std::lock_guard lock(closeMu_);
  // A second call, such as the destructor's, waits for the first and returns its result.
  if (closeResult_) return *closeResult_;
  // Set before the connection is closed, so that calls woken by the closing report kClosed.
  closed_.store(true);
  // close_notify only when no write is under way: a blocked writer holds the
  // record stream, and closing beneath is what unblocks it.
  if (handshakeDone_.load() && !handshakeErr_ && writeMu_.try_lock()) {
    // Holding writeMu_ keeps new writes out while close_notify is sent; after a failed write none
    // is sent.
    if (!writeErr_) {
      raw_->SetWriteDeadline(net::Clock::now() + kCloseNotifyTimeout);
      (void)gnutls_bye(session_, GNUTLS_SHUT_WR);
    }
    writeMu_.unlock();
  }
  closeResult_ = raw_->Close();
  return *closeResult_;
}

}  // namespace tls
