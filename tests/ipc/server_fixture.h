// The control server over this platform's real transport (a Unix socket in
// a temporary directory, or a named pipe), with a handler whose methods show
// each path of the server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/slot.h"
#include "ipc/client.h"
#include "ipc/framing.h"
#include "ipc/server.h"
#include "slog/recorder.h"

namespace ipc {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;  // bound for things that must happen

// A handler whose methods show each path of the server.
class fakeHandler final : public Handler {
 public:
  base::Slot<Json> emitNow;  // Subscribe emits each value put here as "tick"
  std::atomic<int> subscriptions{0};
  base::Slot<bool> release;  // "wait" returns when this is filled

  // The method name alone picks the outcome: a value, an empty optional, a coded error, a plain
  // error, an exception or a blocked call. Names outside the list get the kMethod error at the
  // end.
  base::Result<std::optional<Json>> Handle(const base::Context& ctx, const Peer& peer,
                                           std::string_view method, const Json& params) override {
    if (method == "echo") return std::optional<Json>(params);
    if (method == "peer") return std::optional<Json>(Json(peer));
    if (method == "none") return std::optional<Json>();
    if (method == "busy") return base::Fail(Errorf(code::kBusy, "%s is connected", "a"));
    if (method == "plain") return base::Fail(base::Error("disk on fire"));
    if (method == "crash") throw std::runtime_error("boom");
    // Blocks until a test fills release or ctx ends. The outcome of Take is ignored, so both ways
    // answer "waited".
    if (method == "wait") {
      (void)release.Take(ctx);
      return std::optional<Json>(Json("waited"));
    }
    return base::Fail(Errorf(code::kMethod, "unknown method %q", method));
  }

  // Runs until Take yields nothing, as when ctx ends, or emit returns false. The counter rises
  // once per run, which lets a test tell one subscription from two.
  void Subscribe(const base::Context& ctx, const EmitFunc& emit) override {
    ++subscriptions;
    while (auto v = emitNow.Take(ctx)) {
      if (!emit("tick", *v)) return;
    }
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes apart, the counter keeps tests within one process
    // apart.
    const std::string unique =
        std::to_string(std::random_device{}()) + "-" + std::to_string(counter_++);
#ifdef _WIN32
    path_ = R"(\\.\pipe\vl-ipc-test-)" + unique;
#else
    // Mode 0755 lets other users pass through the directory, so access is decided by the socket's
    // own mode and by Allow.
    dir_ = std::filesystem::temp_directory_path() / ("vl-ipc-" + unique);
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    path_ = (dir_ / "ctl.sock").string();
#endif
  }
  // The serving thread must be joined before its socket's directory goes. dir_ stays empty on
  // Windows, where nothing is removed.
  void TearDown() override {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Sets up server_ completely before the thread starts. If Listen fails there is no thread, and
  // Stop then does nothing.
  void Start(std::function<bool(const Peer&)> allow = nullptr, ListenOptions opts = {}) {
    auto l = Listen(path_, opts);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    server_.Handler = handler_;
    server_.Allow = std::move(allow);
    server_.Logger = slog::Logger(log_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The init capture gives the thread its own copy of the context, since the local one ends with
    // Start. The thread writes served_, so read it only after Stop has joined.
    serving_ = std::thread([this, ctx = ctx] { served_ = server_.Serve(ctx, *listener_); });
  }
  // May be called twice: after the join serving_ is no longer joinable, so a test can stop the
  // server itself before TearDown does.
  void Stop() {
    if (!serving_.joinable()) return;
    cancel_();
    serving_.join();
  }

  // The context bounds the dial only and is cancelled before the client is used. A failure is
  // recorded and gives null.
  std::unique_ptr<Client> Connect() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto c = Dial(ctx, path_);
    cancel();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // A raw connection for line-level checks; every read is bounded.
  std::unique_ptr<net::Conn> Raw() {
    // The deadline set below is one fixed moment, so its 10 seconds cover all reads on this
    // connection together.
    auto c = DialPath(base::Context::Background(), path_);
    EXPECT_TRUE(c);
    (*c)->SetDeadline(net::Clock::now() + kWait);
    return std::move(*c);
  }

  base::Result<Json> Call(Client& c, std::string_view method, const Json& params = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto r = c.Call(ctx, method, params);
    cancel();
    return r;
  }

  // Static because GoogleTest makes a new fixture object for each test.
  static inline int counter_ = 0;
  std::filesystem::path dir_;  // Linux: holds the socket
  std::string path_;
  std::shared_ptr<fakeHandler> handler_ = std::make_shared<fakeHandler>();
  std::shared_ptr<slog::Recorder> log_ = std::make_shared<slog::Recorder>();
  std::unique_ptr<Listener> listener_;
  Server server_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Result<void> served_ = base::Ok();
};

// ASSERT_TRUE returns from this helper only; the calling test carries on after a failure.
inline void send(net::Conn& c, std::string_view line) {
  ASSERT_TRUE(WriteLine(c, line));
}

}  // namespace ipc
