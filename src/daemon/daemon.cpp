/*
 * Answers control requests and runs the life of each tunnel. connect registers an active record
 * and spawns runTunnel, which blocks in the tunnel's Run, then removes the record and closes its
 * done signal; disconnect cancels records and waits for that signal. mu_ guards the running set,
 * its order, the last status, the conflicts and the subscribers. Methods ending in Locked expect
 * mu_ to be held; status, stats, devices, connect, disconnect, changedState and changedTunnels
 * take it themselves, and since it is not recursive they must not be called under it.
 */
#include "daemon/daemon.h"

#include <thread>

#include "base/spawn.h"
#include "daemon/engine_tunnel.h"
#include "direct/stack.h"
#include "engine/json.h"
#include "routecheck/routecheck.h"

namespace daemond {

namespace {

// States in which a tunnel may still be registered but no longer counts as connected; connect
// waits for such a record instead of answering "busy".
bool finished(engine::State s) {
  return s == engine::State::kRefused || s == engine::State::kStopped;
}

// A peer with a SID is logged by it, any other by its numeric uid.
slog::Logger withPeer(const slog::Logger& log, const ipc::Peer& p) {
  if (!p.SID.empty()) return log.With(slog::Int("pid", p.PID), slog::String("sid", p.SID));
  return log.With(slog::Int("pid", p.PID), slog::Uint64("uid", p.UID));
}

template <class T>
std::optional<ipc::Json> json(const T& v) {
  return ipc::Json(v);
}

}  // namespace

base::Error storeErr(const base::Error& err) {
  if (err.Is(confstore::ErrNotFound)) return ipc::Errorf(ipc::code::kNotFound, "%s", err.Message());
  if (err.Is(confstore::ErrExists)) return ipc::Errorf(ipc::code::kExists, "%s", err.Message());
  if (err.Is(confstore::ErrInvalidName)) {
    return ipc::Errorf(ipc::code::kInvalid, "%s", err.Message());
  }
  return err;
}

base::Error loadErr(const base::Error& err) {
  if (err.Is(confstore::ErrNotFound) || err.Is(confstore::ErrInvalidName)) return storeErr(err);
  return ipc::Errorf(ipc::code::kInvalid, "%s", err.Message());
}

slog::Logger Daemon::logger() const {
  return Logger ? *Logger : slog::Default();
}

// The logger carries the peer's identity and is handed to the methods that change something, so
// their log lines show who asked.
Daemon::Result Daemon::Handle(const base::Context& ctx, const ipc::Peer& peer,
                              std::string_view method, const ipc::Json& params) {
  const slog::Logger log = withPeer(logger(), peer);
  if (method == "hello") return json(ipc::HelloResult{});
  if (method == "list") return list();
  if (method == "status") return json(status());
  if (method == "stats") return json(stats());
  if (method == "logs") return logs(params);
  if (method == "get") return get(params);
  if (method == "put") return put(log, params);
  if (method == "delete") return remove(log, params);
  if (method == "rename") return rename(log, params);
  if (method == "autoconnect") return autoconnect(log, params);
  if (method == "shutdown") return shutdown(log, params);
  if (method == "rules.get") return rulesGet(params);
  if (method == "rules.put") return rulesPut(log, params);
  if (method == "rules.enable") return rulesEnable(log, params);
  if (method == "rules.mode") return rulesMode(log, params);
  if (method == "rules.load") return rulesLoad(ctx, log, params);
  if (method == "connect") {
    auto p = ipc::DecodeParams<ipc::NameParams>(params);
    if (!p) return base::Fail(p.error());
    log.Info("connect requested", slog::String("tunnel", p->Name));
    if (auto r = connect(p->Name); !r) return base::Fail(r.error());
    return json(ipc::Json::object());
  }
  if (method == "disconnect") {
    auto p = ipc::DecodeParams<ipc::NameParams>(params);
    if (!p) return base::Fail(p.error());
    log.Info("disconnect requested", slog::String("tunnel", p->Name));
    // Returns once the tunnel has stopped, so the reply means it is down. A name that is not
    // running matches nothing and still succeeds.
    disconnect(p->Name);
    return json(ipc::Json::object());
  }
  return base::Fail(ipc::Errorf(ipc::code::kMethod, "unknown method %q", method));
}

void Daemon::Run(const base::Context& ctx) {
  const slog::Logger log = logger();
  auto names = Store->Autoconnects();
  if (!names) {
    log.Error("autoconnect", slog::Any("error", names.error()));
  } else {
    for (const auto& name : *names) {
      log.Info("autoconnect", slog::String("tunnel", name));
      // One tunnel's failure is logged and the next is still tried.
      if (auto r = connect(name); !r) {
        log.Error("autoconnect", slog::String("tunnel", name), slog::Any("error", r.error()));
      }
    }
  }
  ctx.Wait();
  disconnect("");
}

// Holds mu_ from the final lookup to the registration, so two requests for one name cannot both
// start it. A failure on the way returns before anything is registered.
base::Result<void> Daemon::connect(const std::string& name) {
  std::unique_lock lock(mu_);
  // Looks the name up afresh after each wait, because another request may have connected it while
  // the lock was released.
  for (;;) {
    auto it = active_.find(name);
    if (it == active_.end()) break;
    if (!finished(it->second->t->Status().State)) {
      return base::Fail(ipc::Errorf(ipc::code::kBusy, "%s is connected", name));
    }
    // It has stopped trying and is winding down: wait until it is gone.
    base::Signal done = it->second->done;
    // runTunnel needs mu_ to erase the record before it closes done; waiting with the lock held
    // would deadlock.
    lock.unlock();
    done.Wait();
    lock.lock();
  }

  auto cfg = Store->Load(name);
  if (!cfg) return base::Fail(loadErr(cfg.error()));
  const slog::Logger tlog = logger().With(slog::String("tunnel", name));
  auto t = NewTunnel(*cfg, tlog);
  if (!t) return base::Fail(ipc::Errorf(ipc::code::kInvalid, "%s: %v", name, t.error()));
  if (auto* e = dynamic_cast<EngineTunnel*>(t->get())) {
    e->Engine().Direct = directStackLocked();
    // Weak, because the daemon owns the tunnel, which owns this callback; a shared pointer would
    // close a cycle and keep both alive.
    std::weak_ptr<Daemon> self = weak_from_this();
    // devices takes mu_, so the engine must not call this on a thread that already holds it.
    e->Engine().OtherDevices = [self, name] {
      auto d = self.lock();
      return d ? d->devices(name) : std::vector<std::string>{};
    };
    // The new tunnel is not registered yet, so activeLocked lists only the others to compare with.
    if (auto r = applyRules(name, e->Engine(), activeLocked(), tlog); !r) {
      return base::Fail(ipc::Errorf(ipc::code::kInvalid, "%s: %v", name, r.error()));
    }
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto a = std::make_shared<active>(active{name, std::move(*t), cancel, base::Signal(), ""});
  active_[name] = a;
  order_.push_back(name);
  last_.reset();
  // The shared pointer keeps the daemon alive until runTunnel returns, even if its owner lets go
  // earlier.
  base::Spawn([self = shared_from_this(), a, ctx = ctx] { self->runTunnel(ctx, a); });
  checkRoutesLocked();
  changedStateLocked();
  changedTunnelsLocked();
  return base::Ok();
}

void Daemon::runTunnel(const base::Context& ctx, std::shared_ptr<active> a) {
  // Subscribed before Run starts, so that early status updates reach the watcher too.
  auto [updates, unsubscribe] = a->t->Subscribe();
  base::Signal stopWatching;
  // Refers to this function's locals, so it has to be joined before they go out of scope.
  std::thread watcher([&, updates = updates]() mutable {
    for (;;) {
      if (base::Select(stopWatching, updates) == 0) return;
      if (auto s = updates.TryTake()) {
        saveMoved(*a, *s);
        changedState();
      }
    }
  });
  auto r = a->t->Run(ctx);
  stopWatching.Close();
  // Joined before mu_ is taken below: the watcher may be inside changedState, waiting for that
  // same lock.
  watcher.join();
  unsubscribe();

  const slog::Logger log = logger().With(slog::String("tunnel", a->name));
  if (!r) {
    log.Error("tunnel stopped", slog::Any("error", r.error()));
  } else {
    log.Info("tunnel stopped");
  }
  {
    std::lock_guard lock(mu_);
    // Both containers change under one lock, since activeLocked looks up each name in order_ with
    // at(), which throws if it is missing.
    active_.erase(a->name);
    std::erase(order_, a->name);
    last_ = ipc::Status{a->name, a->t->Status(), {}, {}};
    // The ended tunnel is already out of the list, so only the remaining ones repair their routes.
    for (const auto& other : activeLocked()) {
      if (auto* rep = dynamic_cast<Repairer*>(other->t.get())) rep->RepairRoutes();
    }
    changedStateLocked();
    changedTunnelsLocked();
  }
  a->cancel();
  // Closed last, so whoever waits on it finds the record gone and the routes already repaired.
  a->done.Close();
}

// An empty name stops every running tunnel. The records are copied out so that the lock is free
// during the wait, as runTunnel needs it to finish.
void Daemon::disconnect(const std::string& name) {
  std::vector<std::shared_ptr<active>> stopping;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : activeLocked()) {
      if (name.empty() || a->name == name) stopping.push_back(a);
    }
  }
  // All are cancelled before the first wait, so they wind down side by side rather than one after
  // another.
  for (const auto& a : stopping) a->cancel();
  for (const auto& a : stopping) a->done.Wait();
}

void Daemon::saveMoved(active& a, const engine::Status& s) {
  if (s.MovedTo.empty() || s.MovedTo == a.moved) return;
  // Noted before the attempt, so later updates with the same URL return at once, and a failed save
  // is not tried and logged again for each of them.
  a.moved = s.MovedTo;
  const slog::Logger log = logger().With(slog::String("tunnel", a.name));
  auto cfg = Store->Load(a.name);
  if (!cfg) {
    log.Warn("the network moved, but its configuration could not be read to save the new URL",
             slog::String("to", s.MovedTo), slog::Any("error", cfg.error()));
    return;
  }
  if (cfg->URL == s.MovedTo) return;
  const std::string from = cfg->URL;
  cfg->URL = s.MovedTo;
  if (auto r = Store->Save(*cfg); !r) {
    log.Warn("the network moved, but the new URL could not be saved", slog::String("to", s.MovedTo),
             slog::Any("error", r.error()));
    return;
  }
  log.Info("the network moved: its configuration now has the new URL", slog::String("from", from),
           slog::String("to", s.MovedTo));
  changedTunnels();
}

// Lists the records in the order they were connected, so the newest is last.
std::vector<std::shared_ptr<Daemon::active>> Daemon::activeLocked() const {
  std::vector<std::shared_ptr<active>> out;
  for (const auto& name : order_) out.push_back(active_.at(name));
  return out;
}

// One stack for the whole service: lwIP is one instance per process, and
// the stack itself starts only when a tunnel attaches to it.
std::shared_ptr<direct::Stack> Daemon::directStackLocked() {
  if (!Direct) Direct = direct::NewStack({.Logger = logger()});
  return Direct;
}

// The devices of all running tunnels but the named one; a tunnel that has no device yet is
// skipped.
std::vector<std::string> Daemon::devices(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& a : activeLocked()) {
    if (a->name == name) continue;
    if (auto dev = a->t->Status().Device; !dev.empty()) out.push_back(dev);
  }
  return out;
}

ipc::Status Daemon::status() {
  std::lock_guard lock(mu_);
  // With nothing running, answers with the final status of the tunnel that ended last, or an empty
  // one if there has been none.
  if (order_.empty()) return last_ ? *last_ : ipc::Status{};
  std::vector<ipc::Status> all;
  for (const auto& a : activeLocked()) {
    ipc::Status s{a->name, a->t->Status(), {}, {}};
    if (auto c = conflicts_.find(a->name); c != conflicts_.end()) {
      for (const auto& conflict : c->second) s.Conflicts.push_back(ipc::Json(conflict));
    }
    all.push_back(std::move(s));
  }
  // The newest tunnel is the top-level answer and also an entry of Active: after connecting a and
  // then b, the top is b and Active holds a and b. It is copied before the list is moved into it,
  // so the entries' own Active stays empty.
  ipc::Status top = all.back();
  top.Active = std::move(all);
  return top;
}

// Speaks for the newest tunnel, the same one that status puts on top.
engine::Stats Daemon::stats() {
  std::lock_guard lock(mu_);
  if (order_.empty()) return {};
  return active_.at(order_.back())->t->Stats();
}

// Runs the route check over the running tunnels' current routes and keeps
// the conflicts for "status".
void Daemon::checkRoutesLocked() {
  // Made at the first check and kept, so LAN and the logger are read only then.
  if (!checker_) {
    checker_.emplace();
    checker_->LAN = LAN;
    checker_->Logger = logger();
  }
  std::vector<routecheck::Tunnel> tunnels;
  for (const auto& a : activeLocked()) {
    engine::Status s = a->t->Status();
    tunnels.push_back(routecheck::Tunnel{a->name, s.Routes, s.Interface});
  }
  // Replaced as a whole, which also drops the conflicts of tunnels that have ended.
  conflicts_ = checker_->Check(tunnels);
}

// Checks the routes before signalling, so a status read after the signal has the matching
// conflicts.
void Daemon::changedStateLocked() {
  checkRoutesLocked();
  for (const auto& s : subs_) s->state.TryPut(true);
}

void Daemon::changedTunnelsLocked() {
  for (const auto& s : subs_) s->tunnels.TryPut(true);
}

void Daemon::changedState() {
  std::lock_guard lock(mu_);
  changedStateLocked();
}

void Daemon::changedTunnels() {
  std::lock_guard lock(mu_);
  changedTunnelsLocked();
}

}  // namespace daemond
