// The direct stack between a real TUN device and the system's own TCP: the
// applications are ordinary sockets inside a network namespace the test
// makes, their packets reach the stack through the device, and the relays
// dial servers on the namespace's loopback.
#ifdef __linux__

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "direct/harness.h"
#include "direct/stack.h"
#include "ifconfig/ifconfig.h"
#include "net/dial.h"
#include "net/tcp.h"
#include "support/netns.h"
#include "tun/open.h"

namespace direct_test {
namespace {

// Runs dials on one thread made inside the namespace, so that the relays'
// sockets are made there whichever thread asks.
class nsDialer {
 public:
  nsDialer() : t_([this] { run(); }) {}
  ~nsDialer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

  direct::Dial dial(std::shared_ptr<dialLog> log) {
    direct::Dial inner = loopbackDial(std::move(log));
    return [this, inner](const base::Context& ctx, std::string_view network,
                         std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
      auto task = std::make_shared<std::packaged_task<base::Result<std::unique_ptr<net::Conn>>()>>(
          [=, n = std::string(network), a = std::string(address)] { return inner(ctx, n, a); });
      auto result = task->get_future();
      {
        std::lock_guard lock(mu_);
        jobs_.push_back([task] { (*task)(); });
      }
      cv_.notify_all();
      return result.get();
    };
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread t_;
};

// A device "vltun0" with the application's addresses and routes to the
// destinations, whose packets go through a NIC of a new stack.
struct tunnel {
  std::shared_ptr<tun::Device> dev;
  std::shared_ptr<direct::Stack> stack = direct::NewStack();
  std::shared_ptr<direct::NIC> nic;
  std::shared_ptr<dialLog> dials = std::make_shared<dialLog>();
  nsDialer dialer;
  std::thread reader;

  bool up() {
    auto d = tun::OpenDevice("vltun0", 1);
    if (!d) return false;
    dev = *d;
    for (const family& f : families()) {
      if (!ifconfig::AddAddr("vltun0", netip::Prefix(f.app, f.app.BitLen()))) return false;
      netip::Prefix remote = netip::Prefix(f.remote, f.remote.Is4() ? 15 : 64).Masked();
      if (!ifconfig::AddRoute("vltun0", remote)) return false;
    }
    auto n = stack->Attach(
        {families()[0].app, families()[1].app}, 1500,
        [d = dev](std::span<const std::uint8_t> p) -> base::Result<void> {
          auto w = d->Write(p);
          if (!w) return base::Fail(w.error());
          return base::Ok();
        },
        dialer.dial(dials));
    if (!n) return false;
    nic = *n;
    reader = std::thread([this] {
      tun::ReadPackets(
          *dev, 0, [this](std::span<std::uint8_t> p) { nic->Inject(p); }, nullptr);
    });
    return true;
  }

  ~tunnel() {
    if (dev) (void)dev->Close();
    if (reader.joinable()) reader.join();
    if (nic) nic->Close();
  }
};

void inNetns(const std::function<void()>& body) {
  std::string why = netns::Run(body);
  if (!why.empty()) GTEST_SKIP() << why;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An application sends 4 MB and half-closes; the server sends back all it
// reads and closes at the end of the stream. Both directions arrive whole,
// at once and in both families.
TEST(DirectTun, BulkBothWaysWithHalfClose) {
  inNetns([] {
    tunnel t;
    ASSERT_TRUE(t.up());
    for (const family& f : families()) {
      SCOPED_TRACE(f.name);
      auto listener = net::TCPListener::Listen(netip::AddrPort(f.loopback, 0));
      ASSERT_TRUE(listener);
      (*listener)->SetDeadline(net::Clock::now() + 20s);
      auto server = std::async(std::launch::async, [&]() -> std::string {
        auto c = (*listener)->Accept();
        if (!c) return "accept: " + c.error().Message();
        (*c)->SetDeadline(net::Clock::now() + 60s);
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          auto n = (*c)->Read(buf);
          if (!n) return n.error().Is(net::kEOF) ? "" : "read: " + n.error().Message();
          if (auto w = (*c)->Write(std::span(buf.data(), *n)); !w)
            return "write: " + w.error().Message();
        }
      });

      net::Dialer d;
      auto ctx = base::WithTimeout(base::Context::Background(), 20s);
      auto c = d.DialTCP(ctx.first, netip::AddrPort(f.remote, (*listener)->Addr().Port()));
      ctx.second();
      ASSERT_TRUE(c) << c.error().Message();
      (*c)->SetDeadline(net::Clock::now() + 60s);
      std::string sent(4 << 20, 0);
      for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 31 + i / 4099);
      auto writer = std::async(std::launch::async, [&] {
        auto w = (*c)->Write(bytes(sent));
        auto h = (*c)->CloseWrite();
        return w && h;
      });
      std::string got;
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(net::kEOF)) << n.error().Message();
          break;
        }
        got.append(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      }
      EXPECT_TRUE(writer.get());
      EXPECT_EQ(server.get(), "");
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent);
    }
  });
}

// Many connections at once, and a refused port, through the same NIC.
TEST(DirectTun, ManyConnectionsAndARefusal) {
  inNetns([] {
    tunnel t;
    ASSERT_TRUE(t.up());
    const family f = families()[0];
    auto listener = net::TCPListener::Listen(netip::AddrPort(f.loopback, 0));
    ASSERT_TRUE(listener);
    constexpr int kConns = 64;
    (*listener)->SetDeadline(net::Clock::now() + 30s);
    auto server = std::async(std::launch::async, [&] {
      std::vector<std::future<bool>> handlers;
      for (int i = 0; i < kConns; ++i) {
        auto c = (*listener)->Accept();
        if (!c) return false;
        handlers.push_back(
            std::async(std::launch::async, [c = std::shared_ptr<net::TCPConn>(std::move(*c))] {
              c->SetDeadline(net::Clock::now() + 30s);
              std::vector<std::uint8_t> buf(64);
              auto n = c->Read(buf);
              if (!n) return false;
              std::string reply(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
              reply += "!";
              return bool(c->Write(bytes(reply)));
            }));
      }
      bool ok = true;
      for (auto& h : handlers) ok = h.get() && ok;
      return ok;
    });
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < kConns; ++i) {
      clients.push_back(std::async(std::launch::async, [&, i]() -> std::string {
        auto ctx = base::WithTimeout(base::Context::Background(), 30s);
        auto c =
            net::Dialer{}.DialTCP(ctx.first, netip::AddrPort(f.remote, (*listener)->Addr().Port()));
        ctx.second();
        if (!c) return c.error().Message();
        (*c)->SetDeadline(net::Clock::now() + 30s);
        std::string msg = std::to_string(i);
        if (!(*c)->Write(bytes(msg))) return "write";
        std::vector<std::uint8_t> buf(64);
        auto n = (*c)->Read(buf);
        if (!n) return n.error().Message();
        return std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)) == msg + "!"
                   ? ""
                   : "wrong reply";
      }));
    }
    for (auto& c : clients) EXPECT_EQ(c.get(), "");
    EXPECT_TRUE(server.get());

    auto closed = net::TCPListener::Listen(netip::AddrPort(f.loopback, 0));
    ASSERT_TRUE(closed);
    std::uint16_t port = (*closed)->Addr().Port();
    (void)(*closed)->Close();
    auto ctx = base::WithTimeout(base::Context::Background(), 20s);
    auto refused = net::Dialer{}.DialTCP(ctx.first, netip::AddrPort(f.remote, port));
    ctx.second();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos)
        << refused.error().Message();
  });
}

// The system's ping to a direct destination is answered with the reply of
// a real echo request (to loopback here).
TEST(DirectTun, Ping) {
  inNetns([] {
    tunnel t;
    ASSERT_TRUE(t.up());
    std::string out = netns::Sh("ping -c 1 -W 10 198.18.0.1");
    EXPECT_NE(out.find("1 received"), std::string::npos) << out;
    out = netns::Sh("ping -c 1 -W 10 2001:db8::1");
    EXPECT_NE(out.find("1 received"), std::string::npos) << out;
  });
}

}  // namespace
}  // namespace direct_test

#endif  // __linux__
