// The service's brain: owns the running tunnels, answers every control
// request by reading and changing the configuration store and by starting
// and stopping tunnels, keeps subscribers informed, saves a network's new
// URL when a server says it moved, and connects the autoconnect tunnels at
// start. It is the control server's handler.
//
// (The namespace is daemond: a namespace named daemon would collide with the
// C library's daemon() function.)
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"
#include "conf/conf.h"
#include "confstore/confstore.h"
#include "direct/nic.h"
#include "engine/status.h"
#include "ipc/records.h"
#include "ipc/server.h"
#include "ringlog/ringlog.h"
#include "routecheck/routecheck.h"
#include "rules/download.h"
#include "slog/slog.h"

namespace engine {
class Engine;
}

namespace daemond {

// What the daemon needs of a running tunnel; the engine is one.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Runs until ctx ends or the tunnel gives up.
  virtual base::Result<void> Run(const base::Context& ctx) = 0;
  virtual engine::Stats Stats() const = 0;
  virtual engine::Status Status() const = 0;
  // A queue of status updates (newest wins) and the operation that ends it.
  virtual std::pair<base::Slot<engine::Status>, std::function<void()>> Subscribe() = 0;
};

// Offered by tunnels that can put back routes another tunnel's end disturbed.
class Repairer {
 public:
  virtual ~Repairer() = default;
  virtual void RepairRoutes() = 0;
};

using NewTunnelFunc = std::function<base::Result<std::shared_ptr<Tunnel>>(
    const conf::Config& cfg, const slog::Logger& logger)>;

// The largest tunnel file "put" accepts.
inline constexpr std::size_t kMaxConfigText = 65536;

class Daemon final : public ipc::Handler, public std::enable_shared_from_this<Daemon> {
 public:
  std::shared_ptr<const confstore::Store> Store;
  NewTunnelFunc NewTunnel;
  std::shared_ptr<ringlog::Ring> Logs;        // none: "logs" answers an empty list
  std::optional<slog::Logger> Logger;         // none: the process's default
  std::chrono::nanoseconds StatsInterval{0};  // 0: 1 second
  std::function<void()> Shutdown;             // none: "shutdown" is refused
  // The local networks of an interface, for the route check; none: the
  // machine's own (routecheck::LAN).
  routecheck::LANFunc LAN;
  // The direct stack every tunnel attaches to for userspace rules; none:
  // made with the daemon's logger on the first connect (guarded by the
  // daemon's lock once it runs).
  std::shared_ptr<direct::Stack> Direct;
  // The client that downloads lists for "rules.load"; none: the platform's
  // default client.
  std::shared_ptr<rules::HTTPClient> HTTP;

  base::Result<std::optional<ipc::Json>> Handle(const base::Context& ctx, const ipc::Peer& peer,
                                                std::string_view method,
                                                const ipc::Json& params) override;
  void Subscribe(const base::Context& ctx, const ipc::EmitFunc& emit) override;

  // Connects the autoconnect tunnels, waits for ctx to end, then stops every
  // tunnel and returns once they have stopped.
  void Run(const base::Context& ctx);

 private:
  struct active {
    std::string name;
    std::shared_ptr<Tunnel> t;
    base::CancelFunc cancel;
    base::Signal done;
    std::string moved;  // the last "moved to" URL this run handled
  };
  struct subscriber {
    base::Slot<bool> state;
    base::Slot<bool> tunnels;
  };
  using Result = base::Result<std::optional<ipc::Json>>;

  slog::Logger logger() const;

  Result list();
  Result get(const ipc::Json& params);
  Result put(const slog::Logger& log, const ipc::Json& params);
  Result remove(const slog::Logger& log, const ipc::Json& params);
  Result rename(const slog::Logger& log, const ipc::Json& params);
  Result autoconnect(const slog::Logger& log, const ipc::Json& params);
  Result logs(const ipc::Json& params);
  Result shutdown(const slog::Logger& log, const ipc::Json& params);
  Result rulesGet(const ipc::Json& params);
  Result rulesPut(const slog::Logger& log, const ipc::Json& params);
  Result rulesEnable(const slog::Logger& log, const ipc::Json& params);
  Result rulesMode(const slog::Logger& log, const ipc::Json& params);
  Result rulesLoad(const base::Context& ctx, const slog::Logger& log, const ipc::Json& params);

  base::Result<std::vector<ipc::TunnelInfo>> tunnelList();
  // "busy" while the tunnel runs: it must be disconnected first.
  base::Result<void> notRunning(const std::string& name);
  base::Result<void> connect(const std::string& name);
  void disconnect(const std::string& name);
  void runTunnel(const base::Context& ctx, std::shared_ptr<active> a);
  void saveMoved(active& a, const engine::Status& s);
  // Gives an engine its tunnel's rules in the stored mode. Fails only when
  // native rules ending in "all, proxy" are already in force on another of
  // `running`; every other failure leaves the engine without rules.
  base::Result<void> applyRules(const std::string& name, engine::Engine& e,
                                const std::vector<std::shared_ptr<active>>& running,
                                const slog::Logger& log);
  // Applies the rules again to the running tunnel of that name (empty: all).
  void reapplyRules(const std::string& name);

  ipc::Status status();
  engine::Stats stats();
  std::vector<std::shared_ptr<active>> activeLocked() const;
  std::shared_ptr<direct::Stack> directStackLocked();
  std::vector<std::string> devices(const std::string& name);
  void checkRoutesLocked();
  void changedStateLocked();
  void changedTunnelsLocked();
  void changedState();
  void changedTunnels();

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<active>> active_;
  std::vector<std::string> order_;
  std::optional<ipc::Status> last_;
  std::set<std::shared_ptr<subscriber>> subs_;
  std::optional<routecheck::Checker> checker_;
  routecheck::Conflicts conflicts_;
};

// Maps the store's kinds of failure to codes: not found, exists and invalid
// name keep their text under "notfound", "exists" and "invalid"; anything
// else is passed on (and sent as "internal").
base::Error storeErr(const base::Error& err);
// A tunnel that cannot be loaded: as storeErr, but a file that cannot be
// read or unsealed is "invalid".
base::Error loadErr(const base::Error& err);
// As storeErr, but any other failure of a rules operation is "invalid".
base::Error rulesErr(const base::Error& err);

}  // namespace daemond
