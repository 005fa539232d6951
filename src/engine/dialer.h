// What the engine needs of the dialer: the server URL, which a moved network
// replaces for good, and a session to one address of that server.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/session.h"
#include "net/dial.h"
#include "netip/netip.h"

namespace engine {

class SessionDialer {
 public:
  virtual ~SessionDialer() = default;

  virtual std::string Server() const = 0;
  virtual void SetServer(std::string url) = 0;
  // A ready session to `server`, every outer socket passed through
  // `control` (which may be empty) before it connects.
  virtual base::Result<std::unique_ptr<client::Session>> Dial(const base::Context& ctx,
                                                              const netip::AddrPort& server,
                                                              const net::ControlFunc& control) = 0;
};

}  // namespace engine
