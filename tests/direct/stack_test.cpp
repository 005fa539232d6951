// The direct stack driven through a fake device: packets injected as a
// tunnel's applications would send them, relayed to servers on loopback.
#include "direct/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "direct/harness.h"
#include "net/sys.h"
#include "net/tcp.h"
#include "slog/recorder.h"

namespace direct_test {
namespace {

using ::testing::ElementsAre;

struct attached {
  std::shared_ptr<direct::Stack> stack;
  std::shared_ptr<direct::NIC> nic;
  device dev;
  std::shared_ptr<dialLog> dials = std::make_shared<dialLog>();
};

// A stack with one NIC for the family's application address.
std::unique_ptr<attached> attach(const family& f, direct::Settings s = {},
                                 direct::Dial dial = nullptr) {
  auto a = std::make_unique<attached>();
  a->stack = direct::NewStack(std::move(s));
  auto nic = a->stack->Attach({f.app}, 1400, a->dev.writer(), dial ? dial : loopbackDial(a->dials));
  EXPECT_TRUE(nic) << nic.error().Message();
  if (nic) a->nic = *nic;
  return a;
}

// A loopback port that nothing listens on.
std::uint16_t closedPort(const netip::Addr& lo) {
  auto l = net::TCPListener::Listen(netip::AddrPort(lo, 0));
  EXPECT_TRUE(l);
  return l ? (*l)->Addr().Port() : 9;
}

TEST(Stack, StartsOnceAndStopsAfterTheLastNIC) {
  auto rec = std::make_shared<slog::Recorder>();
  auto st = direct::NewStack({.Logger = slog::Logger(rec)});
  device dev;
  auto dial = direct::SystemDial();
  auto a = st->Attach({*netip::Addr::Parse("10.7.0.2")}, 1400, dev.writer(), dial);
  ASSERT_TRUE(a);
  auto b = st->Attach({*netip::Addr::Parse("10.7.0.3")}, 1400, dev.writer(), dial);
  ASSERT_TRUE(b);
  EXPECT_EQ(rec->Find("direct: the userspace stack started").size(), 1u);
  (*a)->Close();
  (*a)->Close();
  EXPECT_TRUE(rec->Find("direct: the userspace stack stopped").empty());
  (*b)->Close();
  EXPECT_EQ(rec->Find("direct: the userspace stack stopped").size(), 1u);
  // A later Attach starts it again.
  auto c = st->Attach({*netip::Addr::Parse("10.7.0.2")}, 1400, dev.writer(), dial);
  ASSERT_TRUE(c);
  EXPECT_EQ(rec->Find("direct: the userspace stack started").size(), 2u);
  (*c)->Close();

  auto bad = st->Attach({*netip::Addr::Parse("10.7.0.2")}, 100, dev.writer(), dial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "direct: a NIC: MTU 100 is outside 576..65535");
}

TEST(Stack, RefusedConnectionIsReset) {
  for (const family& f : families()) {
    SCOPED_TRACE(f.name);
    auto rec = std::make_shared<slog::Recorder>();
    auto a = attach(f, {.Logger = slog::Logger(rec)});
    ASSERT_TRUE(a->nic);
    netip::AddrPort dst(f.remote, closedPort(f.loopback));
    tcpPeer peer(*a->nic, a->dev, netip::AddrPort(f.app, 40001), dst);
    auto answer = peer.open();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flags & (RST | ACK | SYN), RST | ACK);
    EXPECT_EQ(answer->ack, tcpPeer::kISN + 1);
    EXPECT_TRUE(answer->checksumOK);
    auto log = rec->WaitFor("direct: a TCP dial failed", 10s);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->level, slog::Level::kDebug);
    EXPECT_EQ(log->Find("dst")->Str(), dst.String());
    EXPECT_THAT(a->dials->calls(), ElementsAre("tcp " + dst.String()));
    a->nic->Close();
  }
}

// Application to destination and back, each side half-closing: the
// application's FIN reaches the server as the end of the stream while the
// server still sends, and the server's close reaches the application as a
// FIN after all its bytes.
TEST(Stack, RelaysTCPWithHalfCloseBothWays) {
  for (const family& f : families()) {
    SCOPED_TRACE(f.name);
    auto listener = net::TCPListener::Listen(netip::AddrPort(f.loopback, 0));
    if (!listener && f.loopback.Is6()) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener);
    (*listener)->SetDeadline(net::Clock::now() + 15s);
    auto a = attach(f);
    ASSERT_TRUE(a->nic);

    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 13 + 7);
    auto server = std::async(std::launch::async, [&]() -> std::string {
      auto c = (*listener)->Accept();
      if (!c) return "accept: " + c.error().Message();
      (*c)->SetDeadline(net::Clock::now() + 15s);
      std::string got;
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) {
          if (!n.error().Is(net::kEOF)) return "read: " + n.error().Message();
          break;
        }
        got.append(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      }
      if (got != "ping") return "got " + got;
      if (auto w = (*c)->Write(big); !w) return "write: " + w.error().Message();
      (void)(*c)->Close();
      return "";
    });

    tcpPeer peer(*a->nic, a->dev, netip::AddrPort(f.app, 40002),
                 netip::AddrPort(f.remote, (*listener)->Addr().Port()));
    auto answer = peer.open();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->flags & (SYN | ACK | RST), SYN | ACK);
    peer.send({'p', 'i', 'n', 'g'}, FIN);
    bool fin = false;
    Bytes got = peer.receive(big.size() + 1, fin);
    EXPECT_EQ(server.get(), "");
    EXPECT_TRUE(fin);
    EXPECT_EQ(got, big);
    a->nic->Close();
  }
}

// A UDP echo server on loopback: answers each datagram with "re:" and it,
// until stopped.
class udpEcho {
 public:
  explicit udpEcho(const netip::Addr& lo) {
    auto s = net::sys::OpenSocket(lo, false);
    EXPECT_TRUE(s);
    s_ = *s;
    EXPECT_TRUE(net::sys::Bind(s_, netip::AddrPort(lo, 0)));
    port_ = net::sys::LocalAddr(s_)->Port();
    waker_ = *net::sys::OpenWaker();
    t_ = std::thread([this] { run(); });
  }
  ~udpEcho() {
    stop_ = true;
    net::sys::SignalWaker(waker_);
    t_.join();
    net::sys::CloseSocket(s_);
    net::sys::CloseWaker(waker_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65535);
    while (!stop_) {
      (void)net::sys::Wait(s_, false, waker_, std::chrono::seconds(1));
      auto d = net::sys::RecvFrom(s_, buf);
      if (!d || !*d) continue;
      std::vector<std::uint8_t> out = {'r', 'e', ':'};
      out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t((*d)->size));
      (void)net::sys::SendTo(s_, out, (*d)->from);
    }
  }
  net::RawSocket s_ = net::kInvalidSocket, waker_ = net::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST(Stack, RelaysUDPBothWays) {
  for (const family& f : families()) {
    SCOPED_TRACE(f.name);
    if (f.loopback.Is6() && !net::TCPListener::Listen(netip::AddrPort(f.loopback, 0))) {
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    udpEcho server(f.loopback);
    auto a = attach(f);
    ASSERT_TRUE(a->nic);
    netip::AddrPort app(f.app, 5353), dst(f.remote, server.port());
    a->nic->Inject(udp(app, dst, {'o', 'n', 'e'}));
    a->nic->Inject(udp(app, dst, {'t', 'w', 'o'}));
    for (const Bytes& want :
         {Bytes{'r', 'e', ':', 'o', 'n', 'e'}, Bytes{'r', 'e', ':', 't', 'w', 'o'}}) {
      auto s = a->dev.next([](const seg& s) { return s.proto == 17; });
      ASSERT_TRUE(s);
      EXPECT_EQ(s->src, dst);
      EXPECT_EQ(s->dst, app);
      EXPECT_EQ(s->payload, want);
      EXPECT_TRUE(s->checksumOK);
    }
    // One flow, one socket.
    EXPECT_THAT(a->dials->calls(), ElementsAre("udp " + dst.String()));
    a->nic->Close();
  }
}

// Connections from an address two NICs share use the NIC attached last;
// closing the earlier one leaves the later one's in place.
TEST(Stack, SharedAddressBelongsToTheLastNIC) {
  const family f = families()[0];
  auto st = direct::NewStack();
  device devA, devB;
  auto dialsA = std::make_shared<dialLog>(), dialsB = std::make_shared<dialLog>();
  auto a = st->Attach({f.app}, 1400, devA.writer(), loopbackDial(dialsA));
  auto b = st->Attach({f.app}, 1400, devB.writer(), loopbackDial(dialsB));
  ASSERT_TRUE(a && b);
  netip::AddrPort dst(f.remote, closedPort(f.loopback));
  auto rstFrom = [&](device& dev, std::uint16_t port) {
    return dev.next([&](const seg& s) { return s.dst.Port() == port && (s.flags & RST); }, 15s);
  };
  (*a)->Inject(tcp(netip::AddrPort(f.app, 40010), dst, SYN, 1, 0));
  EXPECT_TRUE(rstFrom(devB, 40010));
  (*a)->Close();
  (*b)->Inject(tcp(netip::AddrPort(f.app, 40011), dst, SYN, 1, 0));
  EXPECT_TRUE(rstFrom(devB, 40011));
  EXPECT_TRUE(dialsA->calls().empty());
  EXPECT_EQ(dialsB->calls().size(), 2u);
  EXPECT_EQ(devA.pending(), 0u);
  (*b)->Close();
}

// Dials that never finish: at most MaxInFlight run at once (a SYN over the
// limit is dropped for the application to send again), and each ends with
// a reset after the dial timeout.
TEST(Stack, DialsInFlightAreBoundedAndTimeOut) {
  const family f = families()[0];
  auto dials = std::make_shared<dialLog>();
  direct::Dial hang = [dials](
                          const base::Context& ctx, std::string_view network,
                          std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    dials->add(network, address);
    ctx.WaitFor(60s);
    return base::Fail(ctx.Err().value_or(base::Error("not ended")));
  };
  direct::Settings settings;
  settings.MaxInFlight = 2;
  auto a = attach(f, settings, hang);
  ASSERT_TRUE(a->nic);
  netip::AddrPort dst(f.remote, 80);
  for (std::uint16_t port : {40021, 40022, 40023}) {
    a->nic->Inject(tcp(netip::AddrPort(f.app, port), dst, SYN, port, 0));
  }
  std::vector<std::uint16_t> reset;
  for (int i = 0; i < 2; ++i) {
    auto s = a->dev.next([](const seg& s) { return (s.flags & RST) != 0; }, 30s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ack, s->dst.Port() + 1u);
    reset.push_back(s->dst.Port());
  }
  EXPECT_THAT(reset, ::testing::UnorderedElementsAre(40021, 40022));
  EXPECT_EQ(dials->calls().size(), 2u);
  // The third tries again and gets its dial now.
  a->nic->Inject(tcp(netip::AddrPort(f.app, 40023), dst, SYN, 40023, 0));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (dials->calls().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(dials->calls().size(), 3u);
  a->nic->Close();  // ends the hanging dial
}

// A datagram connection that never receives anything; records its close.
class silentUDP final : public net::Conn {
 public:
  explicit silentUDP(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    std::unique_lock lock(mu_);
    while (!*closed_) {
      if (net::Clock::now() >= deadline_) return base::Fail(net::kTimeout);
      cv_.wait_until(lock, std::min(deadline_, net::Clock::now() + 100s));
    }
    return base::Fail(net::kClosed);
  }
  base::Result<void> Write(std::span<const std::uint8_t>) override { return base::Ok(); }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    *closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  void SetDeadline(net::Deadline d) override { SetReadDeadline(d); }
  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    deadline_ = d;
    cv_.notify_all();
  }
  void SetWriteDeadline(net::Deadline) override {}

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  net::Deadline deadline_ = net::kNoDeadline;
};

// A DNS flow ends once it has been idle for 10 seconds; another UDP flow
// started with it, which may stay idle for 60, is still open then.
TEST(Stack, DNSFlowsEndSooner) {
  const family f = families()[0];
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> closed;
  direct::Dial dial = [&](const base::Context&, std::string_view,
                          std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu);
    closed[std::string(address)] = flag;
    return std::unique_ptr<net::Conn>(std::make_unique<silentUDP>(flag));
  };
  auto a = attach(f, {}, dial);
  ASSERT_TRUE(a->nic);
  netip::AddrPort app(f.app, 5300);
  a->nic->Inject(udp(app, netip::AddrPort(f.remote, 53), {'q'}));
  a->nic->Inject(udp(app, netip::AddrPort(f.remote, 5000), {'q'}));
  auto flag = [&](const char* dst) {
    std::lock_guard lock(mu);
    auto it = closed.find(dst);
    return it == closed.end() ? nullptr : it->second;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!(flag("198.18.0.1:53") && *flag("198.18.0.1:53")) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(flag("198.18.0.1:53") && *flag("198.18.0.1:53"));
  ASSERT_TRUE(flag("198.18.0.1:5000"));
  EXPECT_FALSE(*flag("198.18.0.1:5000"));
  a->nic->Close();
  EXPECT_TRUE(*flag("198.18.0.1:5000"));
}

// Malformed packets are dropped without a trace; the stack keeps working.
TEST(Stack, MalformedPacketsAreDropped) {
  const family f = families()[0];
  udpEcho server(f.loopback);
  auto a = attach(f);
  ASSERT_TRUE(a->nic);
  netip::AddrPort app(f.app, 5301), dst(f.remote, server.port());
  Bytes good = udp(app, dst, {'o', 'k'});
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes v6 = udp(netip::AddrPort(families()[1].app, 5301), netip::AddrPort(families()[1].remote, 9),
                 {'x'});
  std::vector<Bytes> bad = {
      {},
      {0x45},
      with(good, 0, 0x55),                // version 5
      with(good, 0, 0x4f),                // header longer than the packet
      with(good, 3, 0xff),                // total length beyond the packet
      cut(good, 24),                      // UDP header cut short
      cut(tcp(app, dst, SYN, 1, 0), 30),  // TCP header cut short
      udp(app, netip::AddrPort(*netip::Addr::Parse("224.0.0.251"), 5353), {'m'}),
      with(v6, 5, 0xff),  // payload length beyond the packet
      with(v6, 6, 0),     // hop-by-hop header cut short
      with(v6, 6, 58),    // ICMPv6 that is not an echo
      udp(netip::AddrPort(*netip::Addr::Parse("10.7.9.9"), 5301), dst, {'n'}),  // no NIC's address
  };
  for (const Bytes& b : bad) a->nic->Inject(b);
  a->nic->Inject(good);
  auto s = a->dev.next([](const seg&) { return true; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->payload, (Bytes{'r', 'e', ':', 'o', 'k'}));
  EXPECT_EQ(a->dev.pending(), 0u);
  a->nic->Close();
}

}  // namespace
}  // namespace direct_test
