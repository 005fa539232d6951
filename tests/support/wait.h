// Bounded waits for tests: a fault makes a test fail within seconds with a
// message, never hang until the test runner's limit. The limits are generous
// because the tests run on loaded machines under the sanitizers; a wait ends
// as soon as what it waits for is there.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace testwait {

using namespace std::chrono_literals;

// How long a test waits for something that must come.
inline constexpr std::chrono::milliseconds kLimit = 10s;

// Polls `cond` until it holds, for at most `limit`; its last answer.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs the blocking `call` on a thread of its own and waits at most `limit`
// for its result. When the time is up, runs `unblock`, which must make the
// call return (closing what it reads from, say), waits for it, and returns
// nothing.
template <class Call>
auto Within(std::chrono::milliseconds limit, Call call, const std::function<void()>& unblock)
    -> std::optional<std::invoke_result_t<Call>> {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(limit) == std::future_status::ready) return result.get();
  unblock();
  result.wait();
  return std::nullopt;
}

}  // namespace testwait
