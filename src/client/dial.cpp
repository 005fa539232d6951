/*
 * Opens a tunnel session over the configured transport. Dial checks the server URL and address
 * first, then either makes one connection and hands it to the matching request function, or leaves
 * the choice to autoDial. For that, dialAuto binds this dialer's connect and request functions
 * into the callbacks autoDial works through, so both paths use the same connection code.
 */
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "client/dial_auto.h"
#include "client/dialer.h"
#include "client/request_h1.h"
#include "client/request_h2.h"
#include "client/request_h3.h"
#include "endpoint/server_url.h"

namespace client {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kH3Timeout = 3s;
constexpr std::chrono::milliseconds kTCPDelay = 300ms;

// Zero and negative durations both select the default: 0 ms gives def, 500 ms stays 500 ms.
std::chrono::milliseconds orDefault(std::chrono::milliseconds d, std::chrono::milliseconds def) {
  return d > d.zero() ? d : def;
}

}  // namespace

base::Result<std::shared_ptr<Session>> Dialer::Dial(const base::Context& ctx) {
  auto host = endpoint::ServerHost(Server);
  if (!host) return base::Fail(base::Errorf("client: %w", host.error()));
  if (!Addr.IsValid()) return base::Fail(base::Error("client: no server address"));
  const tunnelRequest req{Server, *host, Client, Password};

  switch (Transport.kind()) {
    case Transport::Auto:
      return dialAuto(ctx, req);
    case Transport::H1: {
      // Just one protocol is offered, as a fixed transport has no fallback to choose from.
      auto conn = connectTLS(ctx, *host, {"http/1.1"});
      if (!conn) return base::Fail(conn.error());
      return requestH1(ctx, req, std::move(*conn));
    }
    case Transport::H2: {
      auto conn = connectTLS(ctx, *host, {"h2"});
      if (!conn) return base::Fail(conn.error());
      return requestH2(ctx, req, std::move(*conn));
    }
    case Transport::H3: {
      auto conn = connectQUIC(ctx, *host);
      if (!conn) return base::Fail(conn.error());
      return requestH3(ctx, req, std::move(*conn));
    }
  }
  // Reached only when kind() matches none of the cases above, since each of them returns.
  return base::Fail(base::Errorf("client: unknown transport %q", Transport.Text()));
}

base::Result<std::shared_ptr<quic::Conn>> Dialer::connectQUIC(const base::Context& ctx,
                                                              std::string_view host) {
  return dialQUIC(ctx, Addr, tlsConfig(host, true, {"h3"}), Control);
}

base::Result<std::shared_ptr<Session>> Dialer::dialAuto(const base::Context& ctx,
                                                        const tunnelRequest& req) {
  using tlsConn = std::unique_ptr<tls::Conn>;
  autoDial<quicConn, tlsConn> d;
  // These callbacks hold references to req and this dialer, and some run on the race's threads.
  // That is sound because d.dial joins those threads before it returns.
  d.connectQUIC = [&](const base::Context& c) { return connectQUIC(c, req.host); };
  d.connectTLS = [&](const base::Context& c, std::vector<std::string> alpn) {
    return connectTLS(c, req.host, std::move(alpn));
  };
  d.negotiated = [](const tlsConn& c) { return c->NegotiatedProtocol(); };
  d.requestH3 = [&](const base::Context& c, quicConn q) { return requestH3(c, req, std::move(q)); };
  d.requestH2 = [&](const base::Context& c, tlsConn t) { return requestH2(c, req, std::move(t)); };
  d.requestH1 = [&](const base::Context& c, tlsConn t) { return requestH1(c, req, std::move(t)); };
  d.h3Timeout = orDefault(H3Timeout, kH3Timeout);
  d.tcpDelay = orDefault(TCPDelay, kTCPDelay);
  return d.dial(ctx);
}

}  // namespace client
