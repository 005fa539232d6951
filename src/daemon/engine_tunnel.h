// The engine as a daemon tunnel. The daemon gives an engine the names of
// the other tunnels' devices (for repairs) and, later, its rules.
#pragma once

#include <memory>

#include "daemon/daemon.h"
#include "engine/engine.h"

namespace daemond {

class EngineTunnel final : public Tunnel, public Repairer {
 public:
  explicit EngineTunnel(std::unique_ptr<engine::Engine> e) : e_(std::move(e)) {}

  base::Result<void> Run(const base::Context& ctx) override { return e_->Run(ctx); }
  engine::Stats Stats() const override { return e_->Stats(); }
  engine::Status Status() const override { return e_->Status(); }
  std::pair<base::Slot<engine::Status>, std::function<void()>> Subscribe() override {
    return e_->Subscribe();
  }
  void RepairRoutes() override { e_->RepairRoutes(); }

  engine::Engine& Engine() { return *e_; }

 private:
  std::unique_ptr<engine::Engine> e_;
};

}  // namespace daemond
