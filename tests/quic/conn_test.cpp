/*
 * Exercises QUIC connections end to end over loopback UDP: streams, datagrams, closing, timeouts,
 * dial failures and session resumption. The fixture makes a certificate authority and matching
 * configurations for each test; a test adjusts these before it starts the listener or dials. Most
 * tests run an echo server with one thread per connection, while the client side collects
 * callbacks in a recorder that the test thread waits on. Handlers live on the stack, so a
 * connection must let go of its handler before that goes out of scope. A small UDP relay stands in
 * for a server that vanishes without closing.
 */
#include "quic/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/conn.h"
#include "net/sys.h"
#include "testca/testca.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Port 0 leaves the choice to the system when the address is bound; the real port is then read
// back from the listener or socket.
netip::AddrPort loopback(std::uint16_t port = 0) {
  return netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), port);
}

// Records what a connection delivers, for a test thread to wait on.
class Recorder : public Handler {
 public:
  // Appends the data to what the stream has so far and notes its size in consumed_. Nothing is
  // credited to the connection here: a test that receives more than a window has to pass these
  // sizes to Consume itself.
  void OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    std::lock_guard lock(mu_);
    auto& s = streams_[id];
    s.insert(s.end(), data.begin(), data.end());
    if (fin) fins_[id] = true;
    consumed_.emplace_back(id, data.size());
    cv_.notify_all();
  }
  void OnStreamReset(std::int64_t id, std::uint64_t code) override {
    std::lock_guard lock(mu_);
    resets_[id] = code;
    cv_.notify_all();
  }
  void OnDatagram(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    datagrams_.emplace_back(data.begin(), data.end());
    cv_.notify_all();
  }
  // Keeps a copy of the error, so a test can look at it after the callback has returned.
  void OnClosed(const base::Error& err) override {
    std::lock_guard lock(mu_);
    closed_ = err;
    cv_.notify_all();
  }

  // Waits up to 5 s for pred (called under the lock).
  template <class P>
  bool waitFor(P pred) {
    // pred runs with mu_ held, so it reads the fields directly and must not lock mu_ again. The
    // result is pred's last value: false means that the 5 s passed without it coming true.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return pred(*this); });
  }

  // Guards the fields below, which the callbacks fill while the test thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, Bytes> streams_;
  std::map<std::int64_t, bool> fins_;
  std::map<std::int64_t, std::uint64_t> resets_;
  std::vector<std::pair<std::int64_t, std::size_t>> consumed_;
  std::vector<Bytes> datagrams_;
  std::optional<base::Error> closed_;
};

// Echoes every stream and every datagram back to the client.
class Echo : public Handler {
 public:
  explicit Echo(Conn& c) : c_(c) {}
  void OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    (void)c_.Write(id, data, fin);
    // Credits the bytes at once, so the sender's window reopens and a stream larger than one
    // window can pass through the echo.
    c_.Consume(id, data.size());
  }
  void OnStreamReset(std::int64_t, std::uint64_t) override {}
  void OnDatagram(std::span<const std::uint8_t> data) override { (void)c_.SendDatagram(data); }
  void OnClosed(const base::Error&) override {}

 private:
  // Not owned: the connection has to outlive the echo.
  Conn& c_;
};

// Passes datagrams between one client and a server until it is cut; then
// its port is closed, as if the server had gone without a word.
class Relay {
 public:
  explicit Relay(const netip::AddrPort& server) : server_(server) {
    auto s = net::sys::OpenSocket(*netip::Addr::Parse("127.0.0.1"), false);
    auto w = net::sys::OpenWaker();
    if (!s || !w || !net::sys::Bind(*s, loopback())) throw std::runtime_error("relay socket");
    sock_ = *s;
    waker_ = *w;
    addr_ = *net::sys::LocalAddr(sock_);
    // Started last, because run uses both sockets.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Relay() { Cut(); }

  const netip::AddrPort& Addr() const { return addr_; }

  // The order matters. The stop is requested before the waker is signalled, or the thread could
  // wake, see no request and wait again. It is joined before the sockets are closed, so run never
  // touches a closed one. After the first call the thread is no longer joinable, which makes later
  // calls, the destructor's included, return at once.
  void Cut() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    net::sys::SignalWaker(waker_);
    thread_.join();
    net::sys::CloseSocket(sock_);
    net::sys::CloseWaker(waker_);
  }

 private:
  // Learns the client from the traffic: a packet from any address but the server's makes its
  // sender the client, and packets from the server go there. What the server sends before a client
  // is known is dropped.
  void run(std::stop_token stop) {
    Bytes buf(65536);
    std::optional<netip::AddrPort> client;
    while (!stop.stop_requested()) {
      (void)net::sys::Wait(sock_, false, waker_, std::chrono::seconds(1));
      for (;;) {
        auto r = net::sys::RecvFrom(sock_, buf);
        // Either an error or nothing left to read: back to waiting. The inner loop forwards a
        // whole burst after one wake-up.
        if (!r || !*r) break;
        const auto packet = std::span(buf).first((*r)->size);
        if ((*r)->from == server_) {
          if (client) (void)net::sys::SendTo(sock_, packet, *client);
        } else {
          client = (*r)->from;
          (void)net::sys::SendTo(sock_, packet, server_);
        }
      }
    }
  }

  const netip::AddrPort server_;
  net::RawSocket sock_ = net::kInvalidSocket;
  net::RawSocket waker_ = net::kInvalidSocket;
  netip::AddrPort addr_;
  std::jthread thread_;
};

class QUICTest : public ::testing::Test {
 protected:
  // The client trusts just this authority's roots and asks for "localhost", the name the issued
  // certificate is for. Both sides offer "h3"; the failure tests break one of these agreements at
  // a time. The ticket key lets the server issue tickets for the resumption test.
  void SetUp() override {
    auto ca = testca::Authority::New();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<testca::Authority>(std::move(*ca));
    auto pair = ca_->IssueLocalhost();
    ASSERT_TRUE(pair);
    serverConfig_.TLS.Creds = *pair->ServerCredentials();
    serverConfig_.TLS.NextProtos = {"h3"};
    serverConfig_.TLS.Tickets = *tls::TicketKey::Generate();
    serverConfig_.MaxIncomingBidiStreams = 10;
    clientConfig_.TLS.Creds = *ca_->Roots();
    clientConfig_.TLS.ServerName = "localhost";
    clientConfig_.TLS.NextProtos = {"h3"};
  }

  // Starts a listener whose connections echo, each on a thread of its own.
  void serveEcho() {
    auto l = Listener::Listen(loopback(), serverConfig_);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    server_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::jthread> conns;
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        // Accept fails once TearDown closes the listener, and that ends this thread. Leaving the
        // lambda destroys conns, which joins the connection threads; each of them returns only
        // after its connection is done.
        if (!c) return;
        conns.emplace_back([c = std::move(*c)] {
          Echo echo(*c);
          c->SetHandler(&echo);
          c->Done().Wait();
          // echo is about to go out of scope, so the connection must drop its pointer to it first.
          c->SetHandler(nullptr);
        });
      }
      (void)stop;
    });
  }

  void TearDown() override {
    if (listener_) listener_->Close();
  }

  // The timeout covers the dial alone: the context is cancelled as soon as Dial returns, and the
  // connection has to live on after that. Without a listener the dial goes to port 9, where no
  // answer is expected.
  base::Result<std::unique_ptr<Conn>> dial(std::chrono::milliseconds timeout = 5s,
                                           const net::ControlFunc& control = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto c = Dial(ctx, listener_ ? listener_->Addr() : loopback(9), clientConfig_, control);
    cancel();
    return c;
  }

  std::unique_ptr<testca::Authority> ca_;
  Config serverConfig_;
  Config clientConfig_;
  std::unique_ptr<Listener> listener_;
  // Declared after listener_ and so destroyed, and joined, before it: the thread uses listener_
  // until Accept fails.
  std::jthread server_;
};

TEST_F(QUICTest, StreamsAndDatagramsBothWays) {
  serveEcho();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  Conn& conn = **c;
  EXPECT_EQ(conn.ALPN(), "h3");
  Recorder rec;
  conn.SetHandler(&rec);

  // A stream with more data than one flow-control window, ended by FIN.
  auto id = conn.OpenBidiStream();
  ASSERT_TRUE(id);
  Bytes big(600 * 1024);
  // The pattern repeats every 256 bytes, so a piece lost or moved by any other distance shows up
  // in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  ASSERT_TRUE(conn.Write(*id, std::span(big).first(1000)));
  ASSERT_TRUE(conn.Write(*id, std::span(big).subspan(1000), true));
  // The test reports what it took, so the window keeps opening.
  std::thread credit([&] {
    for (;;) {
      std::vector<std::pair<std::int64_t, std::size_t>> take;
      {
        std::unique_lock lock(rec.mu_);
        // Wakes for new sizes or for the FIN. If both are there, this round takes the sizes and
        // the next finds the list empty and ends the thread. The 5 s limit ends it too if the
        // stream stalls, so the join below cannot hang here.
        if (!rec.cv_.wait_for(lock, 5s, [&] { return !rec.consumed_.empty() || rec.fins_[*id]; }))
          return;
        take.swap(rec.consumed_);
        if (take.empty()) return;
      }
      // Called after mu_ is released, so that a callback waiting for mu_ cannot hold up Consume.
      for (auto [s, n] : take) conn.Consume(s, n);
    }
  });
  EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.fins_[*id]; }));
  credit.join();
  {
    std::lock_guard lock(rec.mu_);
    EXPECT_EQ(rec.streams_[*id], big);
  }

  // Datagrams up to the largest size, which a 1350-byte packet fits.
  const std::size_t max = conn.MaxDatagramSize();
  EXPECT_GE(max, 1282u);
  EXPECT_LE(max, 1350u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn.SendDatagram(Bytes(max, std::uint8_t(i))));
  // Datagrams are not retransmitted, so a few may get lost: 15 of the 20 are enough.
  EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.datagrams_.size() >= 15; }));

  // One byte over the limit is refused locally, with an error that carries the limit for the
  // caller to adapt to.
  auto tooBig = conn.SendDatagram(Bytes(max + 1));
  ASSERT_FALSE(tooBig);
  ASSERT_NE(tooBig.error().As<DatagramTooLarge>(), nullptr);
  EXPECT_EQ(tooBig.error().As<DatagramTooLarge>()->Max, max);

  conn.Close();
  EXPECT_TRUE(conn.Err()->Is(net::kClosed));
  EXPECT_FALSE(conn.Write(*id, bytes("late")));
  EXPECT_FALSE(conn.SendDatagram(bytes("late")));
  // rec was declared after c and is destroyed first, so the connection must not keep a pointer to
  // it.
  conn.SetHandler(nullptr);
}

// The server closes as soon as it has accepted, so the close may arrive before the client has set
// its handler. The test counts on OnClosed being delivered in either case.
TEST_F(QUICTest, PeerCloseWithApplicationError) {
  auto l = Listener::Listen(loopback(), serverConfig_);
  ASSERT_TRUE(l);
  listener_ = std::move(*l);
  std::jthread server([this] {
    auto c = listener_->Accept(base::Context::Background());
    if (c) (*c)->Close(0x10a, "no settings");
  });
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  Recorder rec;
  (*c)->SetHandler(&rec);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.closed_.has_value(); }));
  const CloseError* ce = rec.closed_->As<CloseError>();
  ASSERT_NE(ce, nullptr) << rec.closed_->Message();
  // Application tells this code apart from a transport error, and Remote says that the peer
  // closed.
  EXPECT_TRUE(ce->Application);
  EXPECT_TRUE(ce->Remote);
  EXPECT_EQ(ce->Code, 0x10au);
  EXPECT_EQ(ce->Reason, "no settings");
  EXPECT_EQ(rec.closed_->Message(),
            "quic: closed by the peer: application error 0x10a: \"no settings\"");
  (*c)->SetHandler(nullptr);
}

// Keep-alives are off on both sides, as either side's would count as traffic and put off the
// timeout.
TEST_F(QUICTest, IdleTimeoutEndsBothSides) {
  serverConfig_.KeepAlive = 0ms;
  serverConfig_.IdleTimeout = 300ms;
  clientConfig_.KeepAlive = 0ms;
  clientConfig_.IdleTimeout = 300ms;
  serveEcho();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Done().Wait(std::get<0>(base::WithTimeout(base::Context::Background(), 5s))));
  EXPECT_TRUE((*c)->Err()->Is(kIdleTimeout)) << (*c)->Err()->Message();
}

TEST_F(QUICTest, KeepAliveHoldsAnIdleConnection) {
  serverConfig_.IdleTimeout = 400ms;
  clientConfig_.IdleTimeout = 400ms;
  clientConfig_.KeepAlive = 100ms;
  serveEcho();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().Message();
  // Three times the idle timeout of 400 ms, with a keep-alive due every 100 ms: without them the
  // connection would be gone by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE((*c)->Done().IsClosed());
}

// Each block changes one thing about the dial. Those that edit clientConfig_ put the old value
// back, so that the next failure has a single cause.
TEST_F(QUICTest, DialFailures) {
  serveEcho();
  {
    // Nobody answers: the context's deadline ends the dial.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto c = Dial(ctx, loopback(9), clientConfig_, nullptr);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(base::kDeadlineExceeded)) << c.error().Message();
    EXPECT_EQ(c.error().Message(), "quic: dial udp4 127.0.0.1:9: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // a loaded machine is slow, not stuck
  }
  {
    // A certificate for another name.
    clientConfig_.TLS.ServerName = "elsewhere.example";
    auto c = dial();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("certificate verification failed"), std::string::npos)
        << c.error().Message();
    clientConfig_.TLS.ServerName = "localhost";
  }
  {
    // No ALPN protocol in common: the server refuses.
    clientConfig_.TLS.NextProtos = {"h2"};
    auto c = dial();
    ASSERT_FALSE(c);
    clientConfig_.TLS.NextProtos = {"h3"};
  }
  {
    // The socket control function sees the socket first and may refuse it.
    std::string network;
    base::Error refused("not this one");
    auto c = dial(5s, [&](std::string_view n, const netip::AddrPort&, net::RawSocket) {
      network = n;
      return base::Result<void>(base::Fail(refused));
    });
    ASSERT_FALSE(c);
    // The refusal has to stay recognizable by Is inside the error that Dial returns, whatever text
    // is put around it.
    EXPECT_TRUE(c.error().Is(refused));
    EXPECT_EQ(network, "udp4");
  }
}

TEST_F(QUICTest, AServerThatIsGoneEndsTheConnectionLongBeforeTheIdleTimeout) {
#ifdef _WIN32
  // Wine's UDP sockets do not report the network's unreachable messages, so
  // there only the idle timeout ends such a connection.
  GTEST_SKIP() << "no unreachable reports on UDP sockets under Wine";
#endif
  clientConfig_.IdleTimeout = 60s;
  serverConfig_.IdleTimeout = 60s;
  serveEcho();
  // The client dials the relay instead of the listener, so cutting the relay closes the port the
  // client talks to while the real server stays up and says nothing.
  Relay relay(listener_->Addr());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto c = Dial(ctx, relay.Addr(), clientConfig_, nullptr);
  cancel();
  ASSERT_TRUE(c) << c.error().Message();
  relay.Cut();
  // Every packet sent from now on, retransmissions included, meets a closed port.
  auto id = (*c)->OpenBidiStream();
  ASSERT_TRUE(id);
  // Gives the client something to send and retransmit, which is what draws the unreachable
  // reports.
  ASSERT_TRUE((*c)->Write(*id, bytes("anyone there?")));
  // The wait is 20 s against an idle timeout of 60 s, so an end within it cannot come from idling.
  ASSERT_TRUE((*c)->Done().Wait(std::get<0>(base::WithTimeout(base::Context::Background(), 20s))));
  EXPECT_TRUE((*c)->Err()->Is(kUnreachable)) << (*c)->Err()->Message();
}

TEST_F(QUICTest, ADialToAClosedPortFailsBeforeItsDeadline) {
#ifdef _WIN32
  // Wine's UDP sockets do not report the network's unreachable messages, so
  // there only the idle timeout ends such a connection.
  GTEST_SKIP() << "no unreachable reports on UDP sockets under Wine";
#endif
  // Nothing listens on the discard port: the network says so for each
  // Initial packet sent.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto c = Dial(ctx, loopback(9), clientConfig_, nullptr);
  cancel();
  ASSERT_FALSE(c);
  // The error must be the unreachable one and not the deadline's, which shows that the dial gave
  // up on the network's report.
  EXPECT_TRUE(c.error().Is(kUnreachable)) << c.error().Message();
  // The system's report follows (from a read or a write, whichever met it).
  EXPECT_TRUE(c.error().Message().starts_with(
      "quic: dial udp4 127.0.0.1:9: quic: the server is unreachable: "))
      << c.error().Message();
}

// A plain UDP socket plays the server and never answers, so the first datagram to arrive is the
// client's first packet. The dial is expected to fail and its result is ignored.
TEST_F(QUICTest, FirstPacketHasThePacketSize) {
  auto raw = net::sys::OpenSocket(*netip::Addr::Parse("127.0.0.1"), false);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(net::sys::Bind(*raw, loopback()));
  const netip::AddrPort at = *net::sys::LocalAddr(*raw);
  std::jthread dialer([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    (void)Dial(ctx, at, clientConfig_, nullptr);
    cancel();
  });
  // Larger than the expected packet, so an oversized one would be seen at its true size and not
  // cut to fit.
  Bytes buf(4096);
  std::optional<std::size_t> size;
  // Polls for about a second, 100 tries 10 ms apart. If nothing comes, size stays empty and the
  // comparison below fails as well.
  for (int i = 0; i < 100 && !size; ++i) {
    auto r = net::sys::RecvFrom(*raw, buf);
    ASSERT_TRUE(r);
    if (*r)
      size = (*r)->size;
    else
      std::this_thread::sleep_for(10ms);
  }
  net::sys::CloseSocket(*raw);
  EXPECT_EQ(size, 1350u);
}

TEST_F(QUICTest, ResumesFromTheCacheWithACopyPerConnection) {
  serveEcho();
  clientConfig_.TLS.Cache = std::make_shared<tls::SessionCache>(8);
  auto first = dial();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE((*first)->Resumed());
  // The ticket arrives after the handshake.
  for (int i = 0; i < 1000 && clientConfig_.TLS.Cache->Len() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(clientConfig_.TLS.Cache->Len(), 1u);
  // Two dials in a row while the first connection is still open: using the cached session once
  // must not spoil it for the next connection.
  auto second = dial();
  auto third = dial();
  ASSERT_TRUE(second && third);
  EXPECT_TRUE((*second)->Resumed());
  EXPECT_TRUE((*third)->Resumed());
}

}  // namespace
}  // namespace quic
