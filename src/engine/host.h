// The platform side of one tunnel: the TUN device with its addresses, routes
// and DNS, and a path to the server that does not loop through the tunnel.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "direct/nic.h"
#include "engine/settings.h"
#include "net/dial.h"
#include "netip/netip.h"
#include "tun/tun.h"

namespace engine {

// "the server is only reachable through the tunnel itself": wrapped by a
// host that finds the server's only way out is the tunnel's own device.
// Retrying cannot help, so the engine stops.
extern const base::Error kOnlyThroughTunnel;

// How the server is reached outside the tunnel.
struct Protection {
  net::ControlFunc Control;  // binds the outer sockets to Interface; may be empty
  std::string Interface;     // the physical interface's name
};

class Host {
 public:
  virtual ~Host() = default;

  // Removes the device and everything configured for it (routes, DNS, the
  // server's route). Called once, when Run ends.
  virtual base::Result<void> Close() = 0;
  // Creates the device on first use, or updates it, with the settings'
  // addresses, MTU, routes, excluded routes and DNS. The same device back
  // means the packet tasks keep running; another one is a new device.
  virtual base::Result<std::shared_ptr<tun::Device>> Configure(const base::Context& ctx,
                                                               const Settings& settings) = 0;
  // Makes the server reachable outside the tunnel and says how the outer
  // sockets reach it. Fails with an error wrapping kOnlyThroughTunnel when
  // the tunnel itself is the only way.
  virtual base::Result<Protection> Protect(const base::Context& ctx, const netip::Addr& server) = 0;
};

// Offered by hosts that can put back routes other programs (or other
// tunnels going away) have disturbed.
class Repairer {
 public:
  // Re-checks and re-installs the host's routes, leaving alone routes held
  // by the named devices of other tunnels; gives up on the routes not yet
  // put back once the context has ended.
  virtual void Repair(const base::Context& ctx, std::span<const std::string> otherDevices) = 0;

 protected:
  ~Repairer() = default;
};

// Offered by hosts that can steer a rule set's exceptions through the
// system's routing table (native rules).
class NativeRuler {
 public:
  // Installs the set's exceptions for the device, replacing what the device
  // had before. `servers` are the addresses the tunnel talks to.
  virtual base::Result<void> ApplyRules(std::string_view device,
                                        std::shared_ptr<const rules::Set> set,
                                        std::span<const netip::Addr> servers) = 0;
  // Removes them.
  virtual void ClearRules(std::string_view device) = 0;
  // Whether native rules can work on this host.
  virtual bool NativeSupported() = 0;

 protected:
  ~NativeRuler() = default;
};

// Offered by hosts that can make connections leave by the physical
// interface rather than by the tunnel's device.
class DirectDialer {
 public:
  virtual direct::Dial DirectDial(std::string_view device) = 0;

 protected:
  ~DirectDialer() = default;
};

}  // namespace engine
