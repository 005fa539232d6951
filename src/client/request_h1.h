// Opening the tunnel over HTTP/1.1: a GET with "Upgrade: connect-ip" on an
// established TLS connection, then the Capsule Protocol on the connection.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "client/request.h"
#include "client/session.h"
#include "net/conn.h"

namespace client {

// Sends the upgrade request on `conn` (a TLS connection that negotiated
// "http/1.1", or none), checks the response and returns the session once the
// server has sent both addresses and routes. Ending ctx aborts the request.
// On every failure the connection is closed.
base::Result<std::shared_ptr<Session>> requestH1(const base::Context& ctx, const tunnelRequest& req,
                                                 std::unique_ptr<net::Conn> conn);

}  // namespace client
