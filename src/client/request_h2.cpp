/*
 * Opens a session on an HTTP/2 stream: the protocol check, the handshake, then a capsule reader
 * and a session on top of h2Conn. Ownership passes from the caller to h2Conn and on to the
 * session, while c keeps naming the raw connection for aborting and closing.
 */
#include "client/request_h2.h"

#include <string>

#include "base/fmt.h"
#include "capsule/capsule.h"
#include "client/context_action.h"
#include "client/h2conn.h"
#include "client/stream_session.h"
#include "net/bufreader.h"

namespace client {

base::Result<std::shared_ptr<Session>> requestH2(const base::Context& ctx, const tunnelRequest& req,
                                                 std::unique_ptr<tls::Conn> conn) {
  if (conn->NegotiatedProtocol() != "h2") {
    std::string alpn = conn->NegotiatedProtocol();
    (void)conn->Close();
    return base::Fail(base::Errorf("the server does not speak HTTP/2 (ALPN %q)", alpn));
  }
  return requestH2Over(ctx, req, std::move(conn));
}

base::Result<std::shared_ptr<Session>> requestH2Over(const base::Context& ctx,
                                                     const tunnelRequest& req,
                                                     std::unique_ptr<net::Conn> conn) {
  net::Conn& c = *conn;
  // Any blocked read or write fails at once when ctx ends.
  contextAction abort(ctx, [&c] { c.SetDeadline(net::Clock::now()); });
  auto h2 = std::make_unique<h2Conn>(std::move(conn));
  h2Conn& stream = *h2;

  if (auto status = stream.handshake(req); !status) {
    // h2 owns the connection by now and is destroyed before `abort` on return, so the action must
    // be stopped by hand first.
    abort.stop();
    (void)c.Close();
    return base::Fail(status.error());
  }

  // Reads from the stream rather than from c, so the session sees DATA payload and no HTTP/2
  // framing.
  auto br = std::make_unique<net::BufReader>(stream, capsule::kReadBuffer);
  auto s = std::make_shared<streamSession>(Transport::H2, std::move(h2), std::move(br));
  auto result = s->finish(
      ctx, [&] { return abort.stop(); }, c);
  abort.stop();  // before the session (and the connection) may go away
  return result;
}

}  // namespace client
