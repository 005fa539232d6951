// Many control clients subscribing and going away, and one that never reads
// its events, against the daemon behind the real control server: nothing
// leaks and nobody waits for the slow one.
#include <gtest/gtest.h>

#ifdef __linux__

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/spawn.h"
#include "daemon/daemon.h"
#include "daemon/fake_tunnel.h"
#include "ipc/client.h"
#include "ipc/framing.h"
#include "ipc/server.h"
#include "ringlog/ringlog.h"

namespace daemond {
namespace {

using namespace std::chrono_literals;
using ipc::Json;
constexpr auto kWait = 10s;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
std::size_t threads() {
  return entries("/proc/self/task");
}
std::size_t descriptors() {
  return entries("/proc/self/fd");
}

class Subscribers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vl-subs-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto s = confstore::Open((dir_ / "conf").string());
    ASSERT_TRUE(s) << s.error().Message();
    ring_ = ringlog::Ring::New(2000);
    d_->Store = std::make_shared<const confstore::Store>(std::move(*s));
    d_->NewTunnel = fakes_.Func();
    d_->Logs = ring_;
    d_->Logger = slog::Logger(ring_->Handler(nullptr));
    d_->StatsInterval = 10ms;
    path_ = (dir_ / "ctl.sock").string();
    auto l = ipc::Listen(path_);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    server_.Handler = d_;
    server_.Logger = slog::Logger(ring_->Handler(nullptr));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { (void)server_.Serve(ctx, *listener_); });
  }
  void TearDown() override {
    cancel_();
    serving_.join();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<ipc::Client> connect() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto c = ipc::Dial(ctx, path_);
    cancel();
    return c ? std::move(*c) : nullptr;
  }
  static base::Result<Json> call(ipc::Client& c, std::string_view m, const Json& p = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto r = c.Call(ctx, m, p);
    cancel();
    return r;
  }
  // Waits (bounded) for an event of this name.
  static bool awaitEvent(ipc::Client& c, std::string_view name) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    bool seen = false;
    while (!seen) {
      auto ev = c.Events().Next(ctx);
      if (!ev) break;
      seen = ev->Name == name;
    }
    cancel();
    return seen;
  }
  // The thread count once idle pooled threads have ended (they end after
  // base::kSpawnIdle without work): the count once it has not changed for
  // longer than that, or after 15 seconds.
  static std::size_t steadyThreads() {
    auto until = std::chrono::steady_clock::now() + 15s;
    std::size_t n = threads();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - since < base::kSpawnIdle + 1s) {
      std::this_thread::sleep_for(50ms);
      if (std::size_t now = threads(); now != n) {
        n = now;
        since = std::chrono::steady_clock::now();
      }
    }
    return n;
  }
  // Waits (bounded) until the process is back to `n` threads; the count it ended at.
  static std::size_t settleThreads(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (threads() > n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    return threads();
  }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<ringlog::Ring> ring_;
  std::shared_ptr<Daemon> d_ = std::make_shared<Daemon>();
  fakeFactory fakes_;
  std::unique_ptr<ipc::Listener> listener_;
  ipc::Server server_;
  base::CancelFunc cancel_;
  std::thread serving_;
};

TEST_F(Subscribers, FiftyComeAndGoWithoutLeaks) {
  // One warm-up round so the pools hold their steady number of threads.
  {
    auto c = connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(call(*c, "subscribe"));
    ASSERT_TRUE(awaitEvent(*c, "tunnels"));
  }
  const std::size_t threadsBefore = steadyThreads(), fdsBefore = descriptors();

  constexpr int kRounds = 50;
  int complete = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto c = connect();
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(call(*c, "subscribe")) << i;
    // Each new subscriber hears the state and the list without asking.
    if (awaitEvent(*c, "state") && awaitEvent(*c, "tunnels")) ++complete;
    // Half of them leave without closing politely: the client just goes away.
  }
  EXPECT_EQ(complete, kRounds);

  const std::size_t threadsAfter = settleThreads(threadsBefore), fdsAfter = descriptors();
  std::printf("50 subscribers: threads %zu before, %zu after; descriptors %zu before, %zu after\n",
              threadsBefore, threadsAfter, fdsBefore, fdsAfter);
  EXPECT_LE(threadsAfter, threadsBefore);
  EXPECT_EQ(fdsAfter, fdsBefore);

  // The daemon still answers, and a fresh subscriber still gets its events.
  auto c = connect();
  ASSERT_TRUE(call(*c, "subscribe"));
  EXPECT_TRUE(awaitEvent(*c, "state"));
}

TEST_F(Subscribers, ASubscriberThatNeverReadsSlowsNobody) {
  // A plain socket that subscribes and then never reads.
  int slow = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path_.data(), path_.size());
  ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  const std::string subscribe = R"({"id":1,"method":"subscribe"})"
                                "\n";
  ASSERT_EQ(write(slow, subscribe.data(), subscribe.size()), ssize_t(subscribe.size()));

  auto fast = connect();
  ASSERT_TRUE(call(*fast, "subscribe"));
  // Far more log events than a socket buffer holds for the slow one.
  const slog::Logger log = *d_->Logger;
  const std::string filler(4000, 'x');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4000; ++i) log.Info("filler", slog::Int("i", i), slog::String("pad", filler));
  auto flooded = std::chrono::steady_clock::now();
  // The fast client keeps receiving records: it sees a marker logged after
  // the flood (its own queue may have skipped some of the flood, which is
  // allowed; a marker is logged again until one arrives, a bounded number of
  // times).
  bool marker = false;
  for (int i = 0; i < 50 && !marker; ++i) {
    log.Info("marker");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    while (auto ev = fast->Events().Next(ctx)) {
      if (ev->Name == "log" && ev->Data.value("msg", "") == "marker") {
        marker = true;
        break;
      }
    }
    cancel();
  }
  EXPECT_TRUE(marker);
  auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto took = ms(std::chrono::steady_clock::now() - flooded);
  // Calls on the fast client are answered while the slow one is stuck.
  EXPECT_TRUE(call(*fast, "hello"));
  std::printf(
      "4000 log records of 4 KB logged in %lld ms; the fast subscriber had a later one "
      "%lld ms after that\n",
      ms(flooded - start), took);

  // The server gives up on the slow one: an event write times out and the
  // connection is closed, without the client reading a byte.
  pollfd p{slow, POLLRDHUP, 0};
  EXPECT_EQ(poll(&p, 1, 20000), 1) << "the slow subscriber was never closed";
  EXPECT_TRUE(p.revents & (POLLRDHUP | POLLHUP));
  close(slow);
}

}  // namespace
}  // namespace daemond

#endif  // __linux__
