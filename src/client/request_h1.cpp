/*
 * Upgrades an HTTP/1.1 connection to a capsule stream: it writes one GET, reads the response
 * header and demands status 101 with matching fields before a session takes over the connection. A
 * context action covers the whole exchange and is stopped on each way out, before the connection
 * it refers to can be destroyed.
 */
#include "client/request_h1.h"

#include <string>

#include "base/fmt.h"
#include "base/strings.h"
#include "capsule/capsule.h"
#include "client/context_action.h"
#include "client/h1_response.h"
#include "client/stream_session.h"
#include "net/bufreader.h"

namespace client {
namespace {

std::string upgradeRequest(const tunnelRequest& req) {
  std::string out;
  out.append("GET ").append(req.path()).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(req.host).append("\r\n");
  out.append("Connection: Upgrade\r\n");
  out.append("Upgrade: connect-ip\r\n");
  out.append("Capsule-Protocol: ?1\r\n");
  out.append("Authorization: ").append(req.authorization()).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Session>> requestH1(const base::Context& ctx, const tunnelRequest& req,
                                                 std::unique_ptr<net::Conn> conn) {
  net::Conn& c = *conn;
  // Any blocked read or write fails at once when ctx ends.
  contextAction abort(ctx, [&c] { c.SetDeadline(net::Clock::now()); });
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Session>> {
    abort.stop();
    (void)c.Close();
    return base::Fail(std::move(e));
  };

  const std::string request = upgradeRequest(req);
  if (auto w = c.Write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
      !w) {
    return fail(w.error());
  }

  // The session must get this same reader: capsules sent right behind the header may already sit
  // in its buffer and would be lost with it.
  auto br = std::make_unique<net::BufReader>(c, capsule::kReadBuffer);
  auto resp = readResponseHeader(*br);
  if (!resp) return fail(resp.error());
  if (resp->status != 101) return fail(refused(resp->status, resp->header.Get("Connect-Ip-Moved")));
  if (!base::EqualFoldASCII(resp->header.Get("Upgrade"), "connect-ip") ||
      resp->header.Get("Capsule-Protocol") != "?1") {
    return fail(base::Errorf("unexpected upgrade response: %v", resp->header));
  }

  // Moving the pointers leaves the connection object where it is, so c and the action's reference
  // stay valid while the session owns it.
  auto s = std::make_shared<streamSession>(Transport::H1, std::move(conn), std::move(br));
  auto result = s->finish(
      ctx, [&] { return abort.stop(); }, c);
  abort.stop();  // before the session (and the connection) may go away
  return result;
}

}  // namespace client
