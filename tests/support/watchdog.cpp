// Linked into every test executable: a test that has not finished within
// the limit below ends the process with its name, so a wait without an end fails
// in minutes with a message instead of holding the run until the test
// runner's own limit (and without saying which test of the executable hung).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Far beyond what any test needs, even on a loaded machine under the
// sanitizers; well inside the runner's limit of 300 s. VESPERLIN_TEST_LIMIT
// (seconds) changes it.
std::chrono::seconds testLimit() {
  const char* s = std::getenv("VESPERLIN_TEST_LIMIT");
  long v = s ? std::strtol(s, nullptr, 10) : 0;
  return v > 0 ? std::chrono::seconds(v) : 150s;
}

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    until_ = std::chrono::steady_clock::now() + limit_;
    running_ = true;
    cv_.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
  }

  void watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!running_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, until_) == std::cv_status::timeout && running_ &&
          std::chrono::steady_clock::now() >= until_) {
        std::fprintf(stderr, "\n%s did not finish within %lld s: a wait without an end\n",
                     name_.c_str(), static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  const std::chrono::seconds limit_ = testLimit();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool running_ = false;
  std::string name_;
  std::chrono::steady_clock::time_point until_;
  std::thread thread_;
};

// gtest owns and deletes the listener at exit.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
