// A fake tunnel device and dials for the direct stack's tests, and a small
// TCP peer that speaks to the stack through injected packets as an
// application behind a tunnel would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "direct/dial.h"
#include "direct/nic.h"
#include "direct/packets.h"
#include "netip/netip.h"

namespace direct_test {

using namespace std::chrono_literals;

// The addresses the tests use: the tunnel's own (the application's), and a
// destination that the test dials turn into loopback.
struct family {
  const char* name;
  netip::Addr app;
  netip::Addr remote;
  netip::Addr loopback;
};

inline std::vector<family> families() {
  return {{"v4", *netip::Addr::Parse("10.7.0.2"), *netip::Addr::Parse("198.18.0.1"),
           *netip::Addr::Parse("127.0.0.1")},
          {"v6", *netip::Addr::Parse("fd07::2"), *netip::Addr::Parse("2001:db8::1"),
           *netip::Addr::Parse("::1")}};
}

// Collects what the stack writes to the tunnel.
class device {
 public:
  direct::WritePacket writer() {
    return [this](std::span<const std::uint8_t> p) -> base::Result<void> {
      {
        std::lock_guard lock(mu_);
        pkts_.emplace_back(p.begin(), p.end());
      }
      cv_.notify_all();
      return base::Ok();
    };
  }

  // The next written packet that `match` accepts (those before it are
  // dropped), or nullopt after `timeout`.
  std::optional<seg> next(const std::function<bool(const seg&)>& match,
                          std::chrono::steady_clock::duration timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!pkts_.empty()) {
        Bytes p = std::move(pkts_.front());
        pkts_.pop_front();
        auto s = parse(p);
        if (s && match(*s)) return s;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && pkts_.empty()) {
        return std::nullopt;
      }
    }
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return pkts_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> pkts_;
};

// The dials a stack made, as "network address".
class dialLog {
 public:
  void add(std::string_view network, std::string_view address) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(network) + " " + std::string(address));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A Dial over real sockets that sends every dial to the loopback address
// of the destination's family, keeping the port.
inline direct::Dial loopbackDial(std::shared_ptr<dialLog> log) {
  direct::Dial system = direct::SystemDial();
  return [log, system](const base::Context& ctx, std::string_view network,
                       std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    log->add(network, address);
    auto loopback = [](const netip::Addr& a) {
      return *netip::Addr::Parse(a.Is4() ? "127.0.0.1" : "::1");
    };
    if (network.starts_with("ip")) {
      auto a = netip::Addr::Parse(address);
      if (!a) return base::Fail(a.error());
      return system(ctx, network, loopback(*a).String());
    }
    auto ap = netip::AddrPort::Parse(address);
    if (!ap) return base::Fail(ap.error());
    return system(ctx, network, netip::AddrPort(loopback(ap->Addr()), ap->Port()).String());
  };
}

// An application's TCP connection, spoken segment by segment.
class tcpPeer {
 public:
  tcpPeer(direct::NIC& nic, device& dev, netip::AddrPort app, netip::AddrPort dst)
      : nic_(nic), dev_(dev), app_(std::move(app)), dst_(std::move(dst)) {}

  static constexpr std::uint32_t kISN = 1000;

  // Sends a SYN; returns the stack's answer (a SYN-ACK, which is then
  // acknowledged, or a reset).
  std::optional<seg> open(std::chrono::steady_clock::duration timeout = 15s) {
    nic_.Inject(tcp(app_, dst_, SYN, kISN, 0));
    auto s = next(timeout);
    if (s && (s->flags & (SYN | ACK)) == (SYN | ACK)) {
      snd_ = kISN + 1;
      rcv_ = s->seq + 1;
      nic_.Inject(tcp(app_, dst_, ACK, snd_, rcv_));
    }
    return s;
  }

  void send(const Bytes& data, std::uint8_t more = 0) {
    nic_.Inject(tcp(app_, dst_, ACK | PSH | more, snd_, rcv_, data));
    snd_ += std::uint32_t(data.size()) + ((more & FIN) ? 1 : 0);
  }
  void fin() { send({}, FIN); }

  // Reads until `n` bytes or the stack's FIN, acknowledging as it goes.
  Bytes receive(std::size_t n, bool& fin) {
    Bytes got;
    fin = false;
    while (got.size() < n && !fin) {
      auto s = next(10s);
      if (!s) break;
      if (s->seq == rcv_) {
        got.insert(got.end(), s->payload.begin(), s->payload.end());
        rcv_ += std::uint32_t(s->payload.size());
        if (s->flags & FIN) {
          fin = true;
          rcv_ += 1;
        }
      }
      nic_.Inject(tcp(app_, dst_, ACK, snd_, rcv_));
    }
    return got;
  }

  // The stack's next segment of this connection.
  std::optional<seg> next(std::chrono::steady_clock::duration timeout) {
    return dev_.next([&](const seg& s) { return s.proto == 6 && s.src == dst_ && s.dst == app_; },
                     timeout);
  }

 private:
  direct::NIC& nic_;
  device& dev_;
  netip::AddrPort app_, dst_;
  std::uint32_t snd_ = 0, rcv_ = 0;
};

}  // namespace direct_test
