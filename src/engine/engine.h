// The engine: runs one tunnel for as long as its context lives. It resolves
// the server, has the host keep the server reachable outside the tunnel,
// dials a session, has the host set up the TUN device with the session's
// addresses, routes and DNS, moves packets both ways, follows moved
// networks, and reconnects with randomised exponential back-off until it is
// stopped, refused too often, or meets an error retrying cannot fix.
#pragma once

#include <atomic>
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
#include "direct/nic.h"
#include "engine/host.h"
#include "engine/packet_path.h"
#include "engine/settings.h"
#include "engine/status.h"
#include "net/dial.h"
#include "netip/netip.h"
#include "rules/rules.h"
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

// "native mode is not available on this platform yet": native rules asked
// of a host that cannot install them.
extern const base::Error kNativeUnavailable;
// "rules in userspace mode need the server's routes: ...": userspace rules
// asked of a tunnel whose file turns the server's routes off.
extern const base::Error kUserspaceNeedsRoutes;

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
  // The direct stack shared by the service's tunnels, for userspace rules;
  // none: userspace rules divert nothing.
  std::shared_ptr<direct::Stack> Direct;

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

  // Gives the tunnel a rule set (none: rules off), applied natively through
  // the routing table or in userspace by diverting direct packets to the
  // direct stack. Fails with kNativeUnavailable or kUserspaceNeedsRoutes,
  // leaving the previous rules in force; rules off never fails. Safe from
  // any thread, before or while the engine runs; a running session follows
  // a change into or out of native mode by applying its settings again.
  base::Result<void> SetRules(std::shared_ptr<const rules::Set> set, bool native);

  // The rule set in force (none when rules are off) and whether natively
  // (never without a set).
  struct RuleSetting {
    std::shared_ptr<const rules::Set> Set;
    bool Native = false;
  };
  RuleSetting Rules() const;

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
  // Logs (debug) the super-packets a closed device dropped, if any.
  void logDeviceDrops(tun::Device& dev);

  // The rule layer (rules.cpp).
  slog::Logger ruleLog() const;
  static std::optional<std::vector<netip::Prefix>> nativeRoutes(const RuleSetting& r);
  void setNeverDivert(std::vector<netip::Addr> dns);
  void applyNative(const RuleSetting& r, const std::string& device, const netip::Addr& server);
  void devUp(const std::shared_ptr<tun::Device>& dev, const std::vector<netip::Prefix>& addrs);
  void devDown();
  void attachNICLocked();
  void closeNICLocked();
  void publishRulesLocked();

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

  // The rule layer's state. The packet path reads its own copy (path_.rules),
  // republished under `mu` after every change.
  struct ruleState {
    mutable std::mutex mu;  // guards the fields below; serialises the NIC's attach and close
    std::shared_ptr<const rules::Set> set;
    bool native = false;
    std::shared_ptr<direct::NIC> nic;
    std::vector<netip::Addr> always;   // never diverted: the DNS servers last given the device
    std::shared_ptr<tun::Device> dev;  // the device while it is up, and its address prefixes
    std::vector<netip::Prefix> devAddrs;
    std::atomic<bool> applied{false};  // the host holds native rules for the device
  };
  ruleState rules_;
};

}  // namespace engine
