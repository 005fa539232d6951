// Opening the tunnel over HTTP/2: an extended CONNECT request with the
// "connect-ip" protocol on stream 1 of a TLS connection that negotiated "h2",
// then the Capsule Protocol on that stream.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "client/request.h"
#include "client/session.h"
#include "net/conn.h"
#include "tls/conn.h"

namespace client {

// Checks that `conn` negotiated "h2", then runs requestH2Over on it. On every
// failure the connection is closed.
base::Result<std::shared_ptr<Session>> requestH2(const base::Context& ctx, const tunnelRequest& req,
                                                 std::unique_ptr<tls::Conn> conn);

// Sends the request on `conn`, an HTTP/2 connection by agreement, checks the
// response and returns the session once the server has sent both addresses
// and routes. Ending ctx aborts the request. On every failure the connection
// is closed.
base::Result<std::shared_ptr<Session>> requestH2Over(const base::Context& ctx,
                                                     const tunnelRequest& req,
                                                     std::unique_ptr<net::Conn> conn);

}  // namespace client
