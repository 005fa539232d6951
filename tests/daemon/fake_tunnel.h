// A tunnel for daemon tests: it "connects" at once, publishes whatever
// status the test sets, and ends when its context ends or the test makes it
// give up.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/slot.h"
#include "daemon/daemon.h"

namespace daemond {

class fakeTunnel final : public Tunnel, public Repairer {
 public:
  base::Result<void> Run(const base::Context& ctx) override {
    set([](engine::Status& s) { s.State = engine::State::kConnected; });
    if (base::Select(ctx, giveUp_) == 1) {
      set([](engine::Status& s) { s.State = engine::State::kRefused; });
      // A refused engine winds down for a while before Run returns.
      (void)release_.Wait(ctx);
      return base::Fail(base::Error("refused"));
    }
    set([](engine::Status& s) { s.State = engine::State::kStopped; });
    return base::Ok();
  }
  engine::Stats Stats() const override {
    engine::Stats st;
    st.RxPackets = rx;
    return st;
  }
  engine::Status Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::pair<base::Slot<engine::Status>, std::function<void()>> Subscribe() override {
    std::lock_guard lock(mu_);
    sub_.Replace(status_);
    return {sub_, [] {}};
  }
  void RepairRoutes() override { ++repairs; }

  // Changes the status and tells the subscriber.
  void set(const std::function<void(engine::Status&)>& change) {
    std::lock_guard lock(mu_);
    change(status_);
    sub_.Replace(status_);
  }
  void GiveUp() { giveUp_.Close(); }
  void Release() { release_.Close(); }

  std::uint64_t rx = 0;
  std::atomic<int> repairs{0};

 private:
  mutable std::mutex mu_;
  engine::Status status_;
  base::Slot<engine::Status> sub_;
  base::Signal giveUp_, release_;
};

// Makes fake tunnels and remembers the newest one of each name; a tunnel
// file whose client is "broken" cannot be built.
struct fakeFactory {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<fakeTunnel>> made;
  std::atomic<int> count{0};

  NewTunnelFunc Func() {
    return [this](const conf::Config& c,
                  const slog::Logger&) -> base::Result<std::shared_ptr<Tunnel>> {
      if (c.Client == "broken") return base::Fail(base::Error("cannot build"));
      auto t = std::make_shared<fakeTunnel>();
      std::lock_guard lock(mu);
      made[c.Name] = t;
      ++count;
      return std::shared_ptr<Tunnel>(t);
    };
  }
  std::shared_ptr<fakeTunnel> Get(const std::string& name) {
    std::lock_guard lock(mu);
    return made.at(name);
  }
};

}  // namespace daemond
