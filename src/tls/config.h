// TLS settings for one connection. A Config is a small value: copying it
// shares the credentials and the session cache.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tls/credentials.h"
#include "tls/session_cache.h"
#include "tls/ticket_key.h"

namespace tls {

struct Config {
  // Client: the trusted roots (none: the system's roots). Server: the
  // certificate chain and key.
  std::shared_ptr<const Credentials> Creds{};
  // Client: the name sent as SNI (not for IP literals) and checked against
  // the server's certificate, which for an IP literal must name that address.
  std::string ServerName{};
  // ALPN protocols in order of preference; a server picks by its own order.
  std::vector<std::string> NextProtos{};
  // Client: where sessions are kept for resumption (none: no resumption).
  std::shared_ptr<SessionCache> Cache{};
  // Server: the key its session tickets are sealed with (none: no resumption).
  std::shared_ptr<const TicketKey> Tickets{};
};

}  // namespace tls
