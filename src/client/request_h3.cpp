/*
 * Opens a session over QUIC: dialQUIC sets up the connection, then requestH3 sends the request,
 * checks the answer and waits until addresses and routes have arrived. Until the session exists,
 * each failure closes conn directly; from then on the session's Close ends both layers.
 */
#include "client/request_h3.h"

#include <chrono>

#include "base/fmt.h"
#include "client/h3_session.h"
#include "connectip/conn.h"
#include "http3/qpack.h"
#include "net/conn.h"

namespace client {

using namespace std::chrono_literals;

base::Result<quicConn> dialQUIC(const base::Context& ctx, const netip::AddrPort& addr,
                                const tls::Config& tlsConfig, const net::ControlFunc& control) {
  quic::Config config;
  config.TLS = tlsConfig;
  config.PacketSize = 1350;
  config.KeepAlive = 10s;
  config.IdleTimeout = 30s;
  config.EnableDatagrams = true;
  auto c = quic::Dial(ctx, addr, config, control);
  if (!c) return base::Fail(c.error());
  return quicConn(std::move(*c));
}

base::Result<std::shared_ptr<Session>> requestH3(const base::Context& ctx, const tunnelRequest& req,
                                                 quicConn conn) {
  const std::string path = req.path();
  // The parsed template is dropped: only its validity matters, as Dial takes host and path
  // separately.
  if (auto r = connectip::ParseTemplate("https://" + std::string(req.host) + path); !r) {
    conn->Close();
    return base::Fail(r.error());
  }
  auto ip = connectip::Conn::Dial(ctx, conn, req.host, path,
                                  {{"authorization", req.authorization(), true}});
  if (!ip) {
    conn->Close();
    const connectip::ResponseError* resp = ip.error().As<connectip::ResponseError>();
    if (resp != nullptr && resp->Status != 200) {
      return base::Fail(refused(
          resp->Status,
          http3::FieldValue(resp->Fields, "connect-ip-moved").value_or(std::string_view())));
    }
    return base::Fail(ip.error());
  }
  if (http3::FieldValue((*ip)->Response(), "capsule-protocol") != "?1") {
    const int status = http3::Status((*ip)->Response()).value_or(0);
    (void)(*ip)->Close();
    conn->Close();
    return base::Fail(base::Errorf("%w (status %d)", kRefused, status));
  }

  auto s = std::make_shared<h3Session>(std::move(*ip), conn);
  // The wait also ends when the tunnel does: nothing could make it ready then.
  base::Select(ctx, s->state().ready(), s->conn().Ended());
  // The end of the tunnel can be noticed before the tasks have passed on the last reports, so
  // those are awaited and readiness is tested again. When ctx is what ended the wait, the tunnel
  // may still be up and settle() would block.
  if (!s->state().ready().IsClosed() && !ctx.Done()) s->settle();
  if (s->state().ready().IsClosed()) return std::shared_ptr<Session>(s);
  // The context's error takes precedence over the connection's; kClosed stands in when neither has
  // one.
  base::Error cause = ctx.Err() ? *ctx.Err() : s->conn().Err().value_or(net::kClosed);
  (void)s->Close();
  return base::Fail(base::Errorf("waiting for addresses and routes: %w", cause));
}

}  // namespace client
