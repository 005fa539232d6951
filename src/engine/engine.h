// The engine: runs one tunnel for as long as its context lives. It resolves
// the server, has the host keep the server reachable outside the tunnel,
// dials a session, has the host set up the TUN device with the session's
// addresses, routes and DNS, moves packets both ways, follows moved
// networks, and reconnects with randomised exponential back-off until it is
// stopped, refused too often, or meets an error retrying cannot fix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"
#include "client/config.h"
#include "client/dialer.h"
#include "client/session.h"
#include "engine/host.h"
#include "engine/packet_path.h"
#include "engine/settings.h"
#include "engine/status.h"
#include "net/dial.h"
#include "netip/netip.h"
#include "slog/slog.h"
#include "tun/tun.h"

namespace engine {

// "too many redirects": the network moved in a loop or too often.
extern const base::Error kTooManyRedirects;
// "the network changed": the redial signal ended the session.
extern const base::Error kNetworkChanged;

// Resolves a host name to its addresses (both families).
using ResolveFunc = std::function<base::Result<std::vector<netip::Addr>>(const base::Context& ctx,
                                                                         std::string_view host)>;
// Makes a session to one server address, with the outer sockets passed
// through `control`: by default the dialer's Dial.
using DialFunc = std::function<base::Result<std::shared_ptr<client::Session>>(
    const base::Context& ctx, const netip::AddrPort& server, const net::ControlFunc& control)>;

// The host part of a server URL (an IP literal or a name to resolve) and its
// port: the URL's port, or 443.
struct serverName {
  std::string host;
  std::uint16_t port = 443;
};
// Fails with the URL parser's error, or "server port %q" for a port that is
// not a decimal number up to 65535.
base::Result<serverName> serverHostPort(std::string_view serverURL);

// One more move of a chain that started at visited[0]: appends url, or fails
// with kTooManyRedirects when url was visited before or the chain already
// holds the first URL and four moves.
base::Result<void> followMove(std::vector<std::string>& visited, const std::string& url);

// The system resolver.
base::Result<std::vector<netip::Addr>> LookupIP(const base::Context& ctx, std::string_view host);

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Set by the creator before Run.
  // The server URL (replaced for good when the network moves), credentials,
  // TLS settings and transport.
  client::Dialer Dialer;
  std::shared_ptr<engine::Host> Host;
  std::vector<netip::Prefix> AllowedRoutes;
  bool NoServerRoutes = false;
  int MTU = 0;  // 0: 1280
  bool NoDNS = false;
  std::vector<netip::Addr> OwnDNS;
  ResolveFunc Resolve;                     // none: LookupIP
  std::optional<slog::Logger> Logger;      // none: the process's default logger
  std::chrono::nanoseconds MinBackoff{0};  // 0: 1 second
  std::chrono::nanoseconds MaxBackoff{0};  // 0: 30 seconds
  int MaxRefusals = 0;                     // 0: 3
  // The device names of the service's other tunnels, for repairs.
  std::function<std::vector<std::string>()> OtherDevices;

  DialFunc dial;  // none: Dialer.Dial at the given address, with the control function
  // A uniform random number from 0 to n inclusive; none: a generator seeded
  // from the system.
  std::function<std::uint64_t(std::uint64_t n)> random;

  // Runs the tunnel until the context ends (success) or a final error.
  // Called once.
  base::Result<void> Run(const base::Context& ctx);

  // A copy of the current status.
  engine::Status Status() const;
  // The counters since the engine was made.
  engine::Stats Stats() const;
  // A queue holding the current status at once and, after every change, the
  // newest status in place of any unread one; and the operation that ends
  // the subscription (the queue then receives nothing more).
  std::pair<base::Slot<engine::Status>, std::function<void()>> Subscribe();
  // Asks the engine to check and put back its routes.
  void RepairRoutes();
  // Asks the engine to drop its session and dial again at once.
  void Reconnect();

 private:
  struct outcome {
    bool established = false;
    base::Error err;
  };
  struct serverTarget {
    netip::AddrPort server;
    net::ControlFunc control;
    std::string iface;
  };
  struct unit {};

  void defaults();
  base::Result<void> finish(std::optional<base::Error> err);
  void teardown();
  void repair(const base::Context& ctx);
  std::chrono::nanoseconds drawDelay(std::chrono::nanoseconds backoff);
  void update(const std::function<void(engine::Status&)>& change);

  outcome runSession(const base::Context& ctx);
  outcome session(const base::Context& ctx);
  base::Result<serverTarget> target(const base::Context& ctx);
  base::Result<std::vector<netip::Addr>> lookup(const base::Context& ctx, const std::string& host);

  base::Result<void> apply(const base::Context& ctx, const netip::Addr& server,
                           const client::Config& cfg);
  void startReaders(const std::shared_ptr<tun::Device>& dev);

  slog::Logger log_;
  Repairer* repairer_ = nullptr;

  packetPath path_;
  std::shared_ptr<tun::Device> dev_;
  std::vector<netip::Prefix> devAddrs_;
  std::vector<netip::Prefix> installed_;
  std::map<std::string, std::vector<netip::Addr>> lastAddrs_;
  std::vector<std::jthread> readers_;

  mutable std::mutex statusMu_;
  engine::Status status_;
  std::map<std::uint64_t, base::Slot<engine::Status>> subs_;
  std::uint64_t nextSub_ = 0;

  base::Slot<unit> repair_, redial_, reapply_;
};

}  // namespace engine
