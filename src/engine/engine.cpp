/*
 * Fills in the engine's defaults and shares its status and signals between threads. Status changes
 * go through update(), which edits status_ under statusMu_ and hands a fresh clone to each
 * subscriber's slot. RepairRoutes() and Reconnect() do no work themselves: they leave a token in a
 * slot and return.
 */
#include "engine/engine.h"

#include <random>

namespace engine {

const base::Error kTooManyRedirects("too many redirects");
const base::Error kNetworkChanged("the network changed");

Engine::Engine() = default;

Engine::~Engine() = default;

void Engine::defaults() {
  using namespace std::chrono_literals;
  if (MTU == 0) MTU = 1280;
  if (!Resolve) Resolve = LookupIP;
  // Logger itself is left as it is: the rule layer may read it from another
  // thread.
  log_ = Logger ? *Logger : slog::Default();
  if (MinBackoff == 0s) MinBackoff = 1s;
  if (MaxBackoff == 0s) MaxBackoff = 30s;
  if (MaxRefusals == 0) MaxRefusals = 3;
  if (!random) {
    random = [gen = std::mt19937_64(std::random_device{}())](std::uint64_t n) mutable {
      return std::uniform_int_distribution<std::uint64_t>(0, n)(gen);
    };
  }
  if (!dial) {
    // Each call writes its server and control into the one shared Dialer before dialing, so calls
    // must not overlap.
    dial = [this](const base::Context& ctx, const netip::AddrPort& server,
                  const net::ControlFunc& control) {
      Dialer.Addr = server;
      Dialer.Control = control;
      return Dialer.Dial(ctx);
    };
  }
  repairer_ = dynamic_cast<Repairer*>(Host.get());
}

Status Engine::Status() const {
  std::lock_guard lock(statusMu_);
  return status_.clone();
}

Stats Engine::Stats() const {
  return path_.Stats();
}

std::pair<base::Slot<Status>, std::function<void()>> Engine::Subscribe() {
  base::Slot<engine::Status> q;
  std::lock_guard lock(statusMu_);
  const auto id = nextSub_++;
  subs_.emplace(id, q);
  // Done under the lock update() also takes, so no change can fall between registering the queue
  // and giving it its first status.
  q.Replace(status_.clone());
  return {q, [this, id] {
            std::lock_guard lock(statusMu_);
            subs_.erase(id);
          }};
}

void Engine::RepairRoutes() {
  repair_.TryPut(unit{});
}

void Engine::Reconnect() {
  redial_.TryPut(unit{});
}

void Engine::update(const std::function<void(engine::Status&)>& change) {
  std::lock_guard lock(statusMu_);
  const auto old = status_.State;
  change(status_);
  // Since marks when the state was entered: a change of addresses or routes alone leaves it as it
  // was.
  if (status_.State != old || status_.Since == Time{})
    status_.Since = std::chrono::system_clock::now();
  // Runs after the change, so a retry time set together with any other state is wiped.
  if (status_.State != State::kReconnecting) status_.NextRetry = Time{};
  for (auto& [id, q] : subs_) q.Replace(status_.clone());
}

void Engine::repair(const base::Context& ctx) {
  std::vector<std::string> others;
  if (OtherDevices) others = OtherDevices();
  // Requires a host that implements Repairer; for others defaults() leaves repairer_ null.
  repairer_->Repair(ctx, others);
}

}  // namespace engine
