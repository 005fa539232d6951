// The daemon over a real store in a temporary directory, with fake tunnels
// or idle engines, for the daemon's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/engine_tunnel.h"
#include "daemon/fake_tunnel.h"
#include "engine/engine.h"
#include "engine/host.h"
#include "engine/json.h"
#include "slog/recorder.h"

namespace daemond {

// The host of an idle engine: it has nothing to give, and takes native
// rules when told it can.
class idleHost final : public engine::Host, public engine::NativeRuler {
 public:
  explicit idleHost(bool native) : native_(native) {}
  base::Result<void> Close() override { return base::Ok(); }
  // Failing here means that no test using this host opens a real network device.
  base::Result<std::shared_ptr<tun::Device>> Configure(const base::Context&,
                                                       const engine::Settings&) override {
    return base::Fail(base::Error("no device here"));
  }
  base::Result<engine::Protection> Protect(const base::Context&, const netip::Addr&) override {
    return base::Fail(base::Error("no way out here"));
  }
  base::Result<void> ApplyRules(std::string_view, std::shared_ptr<const rules::Set>,
                                std::span<const netip::Addr>) override {
    return base::Ok();
  }
  void ClearRules(std::string_view) override {}
  bool NativeSupported() override { return native_; }

 private:
  // The one thing a test can choose about this host; it is what NativeSupported answers.
  const bool native_;
};

using namespace std::chrono_literals;
using ipc::Json;
// An upper bound for waits, not a delay: a passing test goes on as soon as its condition holds.
constexpr auto kWait = 10s;

const std::string kText = "[Server]\nURL = https://vpn.example.com/office\nClient = alice\n";
const std::string kWithPassword = kText + "Password = s3cret\n";

// Waits (bounded) until `ok` holds.
template <class F>
bool eventually(F ok) {
  // The steady clock is not moved by changes to the system time. The condition is tried before the
  // deadline is looked at, so it runs at least once, and it runs on the caller's thread: data
  // shared with other threads needs its own lock.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes running side by side apart, the counter the tests
    // within one process.
    dir_ =
        std::filesystem::temp_directory_path() /
        ("vl-daemon-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter_++));
    auto s = confstore::Open((dir_ / "conf").string());
    ASSERT_TRUE(s) << s.error().Message();
    d_->Store = std::make_shared<const confstore::Store>(std::move(*s));
    d_->NewTunnel = fakes_.Func();
    d_->Logger = slog::Logger(log_);
    // Short enough for a test to see several stats periods within a tenth of a second.
    d_->StatsInterval = 20ms;
    // No local networks are reported, so the results do not depend on the machine running the
    // tests.
    d_->LAN = [](std::string_view) { return std::vector<netip::Prefix>{}; };
  }
  // The empty name disconnects all tunnels. This comes before the directory is removed, since a
  // running tunnel can still cause a write to the store.
  void TearDown() override {
    (void)call("disconnect", Json{{"name", ""}});
    std::filesystem::remove_all(dir_);
  }

  // Goes straight to Handle, without a socket. A success without a value becomes an empty object,
  // so tests can index the result either way.
  base::Result<Json> call(std::string_view method, const Json& params = nullptr) {
    auto r = d_->Handle(base::Context::Background(), peer_, method, params);
    if (!r) return base::Fail(r.error());
    return *r ? **r : Json::object();
  }
  // The code and message of a failed call.
  std::pair<std::string, std::string> failure(std::string_view method, const Json& params) {
    // An unexpected success or an error without a code is returned as a pair too, so the
    // comparison fails and prints what came instead.
    auto r = call(method, params);
    if (r) return {"ok", ipc::Encode(*r)};
    const ipc::Error* e = r.error().As<ipc::Error>();
    if (!e) return {"uncoded", r.error().Message()};
    return {e->Code, e->Message};
  }
  void put(const std::string& name, const std::string& text = kText) {
    auto r = call("put", Json{{"name", name}, {"text", text}});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A tunnel missing from "active" counts as disconnected, so this cannot tell a stopped tunnel
  // from one that was not started.
  engine::State stateOf(const std::string& name) {
    auto st = *call("status");
    for (const auto& t : st.value("active", Json::array())) {
      if (t["tunnel"] == name) return *engine::ParseState(t["state"].get<std::string>());
    }
    return engine::State::kDisconnected;
  }

  // Tunnels become engines that never get past resolving their server's
  // name; the newest engine of each name is kept in engines_.
  void useEngines(bool nativeHost = false) {
    // Affects tunnels made from now on, so it has to be called before the first connect.
    d_->NewTunnel = [this, nativeHost](
                        const conf::Config& c,
                        const slog::Logger&) -> base::Result<std::shared_ptr<Tunnel>> {
      auto e = std::make_unique<engine::Engine>();
      e->Host = std::make_shared<idleHost>(nativeHost);
      e->Dialer.Server = c.URL;
      e->Resolve = [](const base::Context& ctx,
                      std::string_view) -> base::Result<std::vector<netip::Addr>> {
        // Blocks until the engine's context ends, which holds the engine at this step until it is
        // stopped.
        ctx.Wait();
        return base::Fail(base::Error("stopped"));
      };
      auto t = std::make_shared<EngineTunnel>(std::move(e));
      std::lock_guard lock(enginesMu_);
      // A later connect under the same name replaces the entry. The daemon gets the same object,
      // so a test sees the engine that is really in use.
      engines_[c.Name] = t;
      return std::shared_ptr<Tunnel>(t);
    };
  }
  // The rules the newest engine of that name has in force.
  engine::Engine::RuleSetting engineRules(const std::string& name) {
    // at() throws for a name that has not been connected, instead of adding an empty entry.
    std::lock_guard lock(enginesMu_);
    return engines_.at(name)->Engine().Rules();
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::shared_ptr<Daemon> d_ = std::make_shared<Daemon>();
  fakeFactory fakes_;
  std::shared_ptr<slog::Recorder> log_ = std::make_shared<slog::Recorder>();
  ipc::Peer peer_{};
  std::mutex enginesMu_;
  std::map<std::string, std::shared_ptr<EngineTunnel>> engines_;
};

}  // namespace daemond
