// Opening the tunnel over HTTP/3: a QUIC connection of its own, then the
// extended CONNECT request with the "connect-ip" protocol, and the session
// whose packets travel as HTTP datagrams.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "client/request.h"
#include "client/session.h"
#include "net/dial.h"
#include "netip/netip.h"
#include "quic/conn.h"
#include "tls/config.h"

namespace client {

// The QUIC connection a session runs on. Dropping the last reference closes
// it (application error code 0, empty reason), its endpoint and its socket.
using quicConn = std::shared_ptr<quic::Conn>;

// Dials `addr` over QUIC with the TLS settings for QUIC (ALPN "h3"):
// DATAGRAM frames on, 1350-byte packets, keep-alive every 10 s, an idle
// timeout of 30 s, no 0-RTT. The UDP socket is "udp4" for IPv4 and
// IPv4-mapped addresses, "udp6" otherwise, with `control` applied before it
// is used. Ends when ctx does.
base::Result<quicConn> dialQUIC(const base::Context& ctx, const netip::AddrPort& addr,
                                const tls::Config& tlsConfig, const net::ControlFunc& control);

// Sends the CONNECT-IP request over `conn`, checks the response and returns
// the session once the server has sent both addresses and routes (the
// session closes when ctx ends first). A status other than 200 gives
// refused(); a 2xx without "Capsule-Protocol: ?1" the refusal error. On
// every failure the QUIC connection is closed.
base::Result<std::shared_ptr<Session>> requestH3(const base::Context& ctx, const tunnelRequest& req,
                                                 quicConn conn);

}  // namespace client
