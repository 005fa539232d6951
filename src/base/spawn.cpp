#include "base/spawn.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

// Each idle worker has its own slot, so handing work to one is unambiguous:
// Spawn takes a worker off the idle list and fills its slot, and a worker
// that times out is only ever one nobody took.
struct Worker {
  std::condition_variable cv;
  std::function<void()> job;
  std::thread thread;
};

class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: workers may still wait on it while statics go away.
    static Pool* pool = new Pool();
    return *pool;
  }

  void Spawn(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      finished.swap(ended_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(fn);
        w->cv.notify_one();
      } else {
        auto* w = new Worker();
        w->job = std::move(fn);
        // Assigned under the lock, which the worker takes before it looks at it.
        w->thread = std::thread([this, w] { Loop(w); });
      }
    }
    for (auto& t : finished) t.join();
  }

 private:
  Pool() = default;

  void Loop(Worker* w) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (w->job) {
        auto job = std::exchange(w->job, nullptr);
        lock.unlock();
        job();
        job = nullptr;  // whatever the function held goes before the next one
        lock.lock();
        idle_.push_back(w);
        continue;
      }
      if (!w->cv.wait_for(lock, kSpawnIdle, [w] { return bool(w->job); })) {
        std::erase(idle_, w);
        ended_.push_back(std::move(w->thread));
        delete w;
        return;
      }
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
  // Threads that have ended (or are about to return) and wait to be joined.
  std::vector<std::thread> ended_;
};

}  // namespace

void Spawn(std::function<void()> fn) {
  Pool::Get().Spawn(std::move(fn));
}

}  // namespace base
