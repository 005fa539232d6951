// An action that runs when a context ends (base::AfterFunc), whose stop also
// waits for an action already started, so the action may touch objects that
// are destroyed right after stop returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace client {

class contextAction {
 public:
  contextAction(const base::Context& ctx, std::function<void()> action);
  // Stops the action (waiting for it if it has started).
  ~contextAction() { (void)stop(); }

  contextAction(const contextAction&) = delete;
  contextAction& operator=(const contextAction&) = delete;

  // True when this call kept the action from running. Otherwise the action
  // has run by the time stop returns. Calls after the first return false.
  bool stop();

 private:
  struct done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<done> done_ = std::make_shared<done>();
  base::StopFunc stop_;
  bool stopped_ = false;
};

}  // namespace client
