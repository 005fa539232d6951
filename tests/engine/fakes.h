// Fakes at the engine's interfaces: a TUN device, a session and a host, all
// in memory and safe to drive from the test while the engine's tasks use them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "client/config.h"
#include "client/session.h"
#include "engine/host.h"
#include "engine/settings.h"
#include "support/fake_tun.h"
#include "tun/tun.h"

namespace enginetest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline const base::Error kFakeClosed("use of closed network connection");

using testtun::PacketQueue;
using FakeDevice = testtun::Device;

// The session's state, shared by the test and the session object the engine
// owns.
struct FakeSessionState {
  client::Config config;
  client::Transport transport = client::Transport::H2;
  base::Slot<client::Config> updates;
  PacketQueue q;  // Push: packets from the server; WaitRecorded: packets sent
  std::atomic<bool> failWrites{false};
  std::mutex mu;
  Bytes reply;  // returned by every write when set
  std::atomic<int> closes{0};
};

class FakeSession final : public client::Session {
 public:
  explicit FakeSession(std::shared_ptr<FakeSessionState> s) : s_(std::move(s)) {}

  base::Result<void> Close() override {
    s_->closes++;
    s_->q.End(kFakeClosed);
    return base::Ok();
  }
  client::Config Config() override { return s_->config; }
  base::Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    return s_->q.Pop(buf);
  }
  bool Pending() override { return s_->q.Waiting(); }
  client::Transport Transport() override { return s_->transport; }
  base::Slot<client::Config> Updates() override { return s_->updates; }
  base::Result<std::vector<std::uint8_t>> WritePacket(std::span<const std::uint8_t> p) override {
    if (s_->q.Ended() || s_->failWrites) return base::Fail(kFakeClosed);
    s_->q.Record(p);
    std::lock_guard lock(s_->mu);
    return s_->reply;
  }

 private:
  std::shared_ptr<FakeSessionState> s_;
};

// A host whose device lives in memory. A new device is made on the first
// Configure and whenever the addresses change, as a real host does.
class FakeHost final : public engine::Host, public engine::Repairer {
 public:
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closes++;
    if (device) device->Close();
    device.reset();
    if (closeError) return base::Fail(*closeError);
    return base::Ok();
  }
  base::Result<std::shared_ptr<tun::Device>> Configure(const base::Context&,
                                                       const engine::Settings& s) override {
    std::lock_guard lock(mu_);
    configured.push_back(s);
    if (device && s.Addresses != addrs_) {
      device->Close();
      device.reset();
    }
    if (!device) {
      device = std::make_shared<FakeDevice>("tun" + std::to_string(devices++));
      device->lingerAfterClose = lingerAfterClose;
      addrs_ = s.Addresses;
    }
    return std::shared_ptr<tun::Device>(device);
  }
  base::Result<engine::Protection> Protect(const base::Context&,
                                           const netip::Addr& server) override {
    std::lock_guard lock(mu_);
    protects.push_back(server);
    if (auto it = protectErrors.find(server); it != protectErrors.end()) {
      return base::Fail(it->second);
    }
    return engine::Protection{nullptr, "eth0"};
  }
  void Repair(const base::Context&, std::span<const std::string> others) override {
    std::lock_guard lock(mu_);
    repairs.emplace_back(others.begin(), others.end());
  }

  // What the engine asked for; read under Lock().
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  std::vector<engine::Settings> configured;
  std::vector<netip::Addr> protects;
  std::vector<std::vector<std::string>> repairs;
  int closes = 0;
  int devices = 0;
  std::shared_ptr<FakeDevice> device;

  // Set before Run.
  std::map<netip::Addr, base::Error> protectErrors;
  std::optional<base::Error> closeError;
  std::chrono::milliseconds lingerAfterClose{0};  // given to every device made

 private:
  std::mutex mu_;
  std::vector<netip::Prefix> addrs_;
};

}  // namespace enginetest
