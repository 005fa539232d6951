// A TLS connection over another connection (TCP in practice), through GnuTLS.
//
// Reads and writes may run on two threads at once; calls in one direction
// take turns. Deadlines are those of the connection underneath. A read that
// times out can be retried; a write that times out leaves the record stream
// cut, so every later write fails with the same error. Close sends
// close_notify when no write is under way, then closes the connection beneath.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "tls/config.h"

struct gnutls_session_int;

namespace tls {

class Conn final : public net::Conn {
 public:
  // Sets up a session without touching the network; Handshake (or the first
  // Read or Write) runs the handshake.
  static base::Result<std::unique_ptr<Conn>> Client(std::unique_ptr<net::Conn> raw,
                                                    const Config& config);
  static base::Result<std::unique_ptr<Conn>> Server(std::unique_ptr<net::Conn> raw,
                                                    const Config& config);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the handshake once, under the deadlines; later calls return its result.
  base::Result<void> Handshake();

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<void> Write(std::span<const std::uint8_t> buf) override;
  base::Result<void> Close() override;
  void SetDeadline(net::Deadline d) override { raw_->SetDeadline(d); }
  void SetReadDeadline(net::Deadline d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { raw_->SetWriteDeadline(d); }

  // After the handshake: the ALPN protocol both sides agreed on (empty when
  // none), and whether an earlier session was resumed.
  const std::string& NegotiatedProtocol() const { return alpn_; }
  bool DidResume() const { return resumed_; }

  // The connection underneath.
  net::Conn& Raw() { return *raw_; }

 private:
  Conn(std::unique_ptr<net::Conn> raw, gnutls_session_int* session, bool client);
  static base::Result<std::unique_ptr<Conn>> make(std::unique_ptr<net::Conn> raw,
                                                  const Config& config, bool client);
  base::Result<void> handshakeLocked();
  // The error of a failed GnuTLS call: the transport's error when there was
  // one, else the library's reason.
  base::Error transportOr(const char* what, long rc, std::optional<base::Error>& transportErr);
  void storeSession();

  friend struct Transport;

  std::unique_ptr<net::Conn> raw_;
  gnutls_session_int* session_;
  const bool client_;
  std::shared_ptr<const Credentials> creds_;  // in use by the session
  std::string serverName_;                    // GnuTLS keeps a pointer to it for verification
  std::string cacheKey_;
  std::shared_ptr<SessionCache> cache_;

  std::mutex handshakeMu_;
  std::atomic<bool> handshakeDone_{false};
  std::optional<base::Error> handshakeErr_;
  std::string alpn_;
  bool resumed_ = false;

  std::mutex readMu_;
  std::optional<base::Error> pullErr_;  // what the last read beneath failed with
  std::vector<std::uint8_t> rbuf_;      // read ahead from the connection beneath
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::optional<base::Error> readErr_;  // sticky

  std::mutex writeMu_;
  std::mutex pushMu_;  // a read may write too (alerts, key updates)
  std::optional<base::Error> pushErr_;
  std::optional<base::Error> writeErr_;  // sticky

  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
  std::optional<base::Result<void>> closeResult_;
};

}  // namespace tls
