// The Dialer: from a server URL, credentials and one server address to a
// ready session. It chooses the transport (fixed, or QUIC raced against TCP
// with fallback from HTTP/3 to HTTP/2 to HTTP/1.1) and makes the outer
// connections with the dialer's roots, socket control and resumption caches.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/request.h"
#include "client/session.h"
#include "client/transport.h"
#include "net/dial.h"
#include "netip/netip.h"
#include "quic/conn.h"
#include "tls/config.h"
#include "tls/conn.h"

namespace client {

class Dialer {
 public:
  // Resumption sessions kept per kind of connection.
  static constexpr std::size_t kSessionCacheSize = 8;

  std::string Server;    // the server URL
  netip::AddrPort Addr;  // the server address to dial, set before each attempt
  std::string Client;    // client name for Basic authentication
  std::string Password;  // password for Basic authentication
  // Base TLS settings (the tunnel file's roots); copied for every
  // connection, never changed. None: the system's roots.
  std::optional<tls::Config> TLSConfig;
  // Applied to every outer socket before it connects; set before each attempt.
  net::ControlFunc Control;
  client::Transport Transport;             // automatic, or a fixed transport
  std::chrono::milliseconds H3Timeout{0};  // QUIC handshake time in automatic mode; 0: 3 s
  std::chrono::milliseconds TCPDelay{0};   // QUIC's head start over TCP; 0: 300 ms

  // A TLS connection to Addr: TCP with Control applied and keep-alive (idle
  // 15 s, interval 5 s, 3 probes), then the client handshake with
  // tlsConfig(host, false, alpn), all under ctx. A failed handshake closes
  // the TCP connection and is returned as it is (the context's error when
  // the context ended it).
  base::Result<std::unique_ptr<tls::Conn>> connectTLS(const base::Context& ctx,
                                                      std::string_view host,
                                                      std::vector<std::string> alpn);

  // The TLS settings for one connection: a copy of TLSConfig (or defaults),
  // the server name taken from host ("host", "host:port" or "[v6]:port") when
  // none is set, the ALPN list, and the dialer's session cache for the kind
  // of connection unless the settings bring their own. QUIC and TCP keep
  // separate caches; a cached session is handed out as bytes, so every
  // connection resumes from a copy of its own.
  tls::Config tlsConfig(std::string_view host, bool forQUIC, std::vector<std::string> alpn);

  // Opens a ready session to Server at Addr. A fixed Transport is used alone
  // and its errors come back unchanged. Automatic: QUIC is raced against TLS
  // over TCP (QUIC starts first, TCP after TCPDelay or as soon as QUIC
  // fails), then HTTP/3, HTTP/2 and HTTP/1.1 are tried in turn by what the
  // connections agreed on. A session, a refusal, a moved network or the end
  // of ctx is final; otherwise every failure comes back, one per line,
  // prefixed "h3: ", "tcp: ", "h2: " or "h1: ". Connections not used are
  // closed before Dial returns.
  base::Result<std::shared_ptr<Session>> Dial(const base::Context& ctx);

  // A QUIC connection to Addr agreeing on "h3", with Control applied to its
  // UDP socket and tlsConfig(host, true, {"h3"}), under ctx.
  base::Result<std::shared_ptr<quic::Conn>> connectQUIC(const base::Context& ctx,
                                                        std::string_view host);

 private:
  base::Result<std::shared_ptr<Session>> dialAuto(const base::Context& ctx,
                                                  const tunnelRequest& req);

  std::once_flag cacheOnce_;
  std::shared_ptr<tls::SessionCache> quicCache_;
  std::shared_ptr<tls::SessionCache> tcpCache_;
};

}  // namespace client
