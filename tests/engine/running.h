// Running an engine on a thread of its own and waiting for its status, for
// the engine tests.
#pragma once

#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/slot.h"
#include "engine/engine.h"

namespace enginetest {

using namespace std::chrono_literals;

// Engine::Run on a thread of its own.
class Running {
 public:
  explicit Running(engine::Engine& e) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &e, ctx = ctx] {
      auto r = e.Run(ctx);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      done_.Close();
    });
  }
  ~Running() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for Run to end by itself (at most 10 s) and returns its result.
  std::optional<base::Result<void>> Wait() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    const bool ended = done_.Wait(ctx);
    cancel();
    if (!ended) return std::nullopt;
    thread_.join();
    std::lock_guard lock(mu_);
    return result_;
  }
  // Cancels the context and returns Run's result.
  std::optional<base::Result<void>> Stop() {
    cancel_();
    return Wait();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<base::Result<void>> result_;
  base::Signal done_;
};

// Waits (at most 5 s) for a status that satisfies `pred`.
template <class Pred>
std::optional<engine::Status> WaitStatus(engine::Engine& e, Pred pred) {
  auto [q, unsubscribe] = e.Subscribe();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  std::optional<engine::Status> found;
  while (auto s = q.Take(ctx)) {
    if (pred(*s)) {
      found = std::move(s);
      break;
    }
  }
  cancel();
  unsubscribe();
  return found;
}

// Polls `cond` until it holds, for at most 5 s.
template <class Cond>
bool Eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::optional<engine::Status> WaitState(engine::Engine& e, engine::State want) {
  return WaitStatus(e, [&](const engine::Status& s) { return s.State == want; });
}

}  // namespace enginetest
