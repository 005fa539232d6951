// Sessions over HTTP/3 against the test server on the loopback: the
// assignment and its updates, pings both ways, the packet checks, refusals,
// moves, unusable settings, and the ways a session ends.
#include "client/request_h3.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "net/sys.h"
#include "packet/packet.h"
#include "support/addrs.h"
#include "support/testserver.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testaddrs::A;
using testaddrs::P;
using testserver::SampleAssignment;

// The size counts the whole IP packet, headers included, so the payload only fills the rest. A
// size of 1280 gives 1280 - 28 = 1252 payload bytes for IPv4 and 1280 - 48 = 1232 for IPv6. A size
// no larger than the headers gives an empty payload, which keeps the unsigned subtraction from
// wrapping.
Bytes Ping(const netip::Addr& from, const netip::Addr& to, std::uint8_t seq, std::size_t size = 0) {
  const std::size_t headers = (from.Is4() ? 20 : 40) + 8;
  return packet::EchoRequest(from, to, 7, seq, Bytes(size > headers ? size - headers : 0, 'x'));
}

// Start must come before Dial, Open or OpenOn, since all three read the server's address through
// server_. A test may call Start again: the new server replaces the old one.
class RequestH3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers are made while the fixture is constructed, where an error cannot be reported. A
    // fatal failure here skips the test body, so nothing dereferences a failed result.
    ASSERT_TRUE(servers_) << servers_.error().Message();
    tls_ = servers_->TLS();
    // The dial goes to an address and port, with no host name in it, so the name for TLS has to be
    // given separately.
    tls_.ServerName = "localhost";
    tls_.NextProtos = {"h3"};
  }

  // A server at "/net".
  testing::AssertionResult Start(connectipserver::Options o) {
    o.NetworkPath = "/net";
    auto s = servers_->Start(std::move(o));
    if (!s) return testing::AssertionFailure() << s.error().Message();
    server_ = std::move(*s);
    return testing::AssertionSuccess();
  }

  // The context limits the dial alone. It is cancelled before the caller sees the connection, so
  // the connection has to outlive it.
  base::Result<quicConn> Dial(std::chrono::milliseconds timeout = 5s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    auto c = dialQUIC(ctx, server_->Addr(), tls_, nullptr);
    cancel();
    return c;
  }

  // Opens a session; `conn` keeps the QUIC connection it ran on.
  base::Result<std::shared_ptr<Session>> Open(std::string password = "secret",
                                              std::chrono::milliseconds timeout = 5s) {
    // The dial keeps its own 5 s limit; the caller's timeout covers only the request. A 300 ms
    // test therefore measures the wait for the tunnel and not the handshake.
    auto c = Dial();
    if (!c) return base::Fail(c.error());
    // Stored before the request runs, so a test can check that a failed request closed the
    // connection too.
    conn = *c;
    return OpenOn(*c, password, timeout);
  }

  base::Result<std::shared_ptr<Session>> OpenOn(quicConn c, std::string password = "secret",
                                                std::chrono::milliseconds timeout = 5s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    std::string url = server_->URL(), host = server_->Addr().String();
    tunnelRequest req{.server = url, .host = host, .client = "alice", .password = password};
    auto s = requestH3(ctx, req, std::move(c));
    cancel();
    return s;
  }

  // Declared before server_, and so destroyed after it.
  base::Result<testserver::Servers> servers_ = testserver::Servers::New();
  std::unique_ptr<connectipserver::Server> server_;
  tls::Config tls_;
  quicConn conn;
};

TEST_F(RequestH3, SessionCarriesPingsAndUpdates) {
  ASSERT_TRUE(Start({.Initial = SampleAssignment(true)}));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  Session& session = **s;
  EXPECT_EQ(session.Transport(), Transport::H3);
  // Addresses are spelled out here, while routes and DNS come from the same sample the server was
  // started with: the session must report them unchanged.
  Config want{.Addresses = {P("10.0.0.2/32"), P("fd00::2/128")},
              .Routes = *SampleAssignment(true).Routes,
              .DNS = *SampleAssignment(true).DNS};
  // DNS has a task of its own, which may come in just after readiness.
  for (int i = 0; i < 2000 && session.Config().DNS.empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session.Config(), want);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Protocol, "h3");
  EXPECT_EQ(requests[0].Method, "CONNECT");
  EXPECT_EQ(requests[0].Path, "/net/.well-known/masque/ip/*/*/");
  // The authority is the host passed in the request, an address and port, not the TLS name
  // "localhost".
  EXPECT_EQ(requests[0].Authority, server_->Addr().String());

  for (auto [from, to] :
       {std::pair{A("10.0.0.2"), A("10.1.2.3")}, std::pair{A("fd00::2"), A("fd00::99")}}) {
    for (std::uint8_t i = 0; i < 3; ++i) {
      // 1280 bytes is the size the "too big" replies in the next test announce, so these pings
      // fill the tunnel to its limit.
      auto w = session.WritePacket(Ping(from, to, i, 1280));
      ASSERT_TRUE(w) << w.error().Message();
      // An empty result means there is nothing to hand back to the sender; an oversized packet
      // gets an ICMP error here instead.
      EXPECT_TRUE(w->empty());
      Bytes buf(2000);
      auto n = session.ReadPacket(buf);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, 1280u);
      auto m = packet::ICMP(std::span(buf.data(), *n));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Src, to);
      EXPECT_EQ(m->Dst, from);
      // Byte 7 is the low byte of the ICMP sequence number in both IP versions, so it ties each
      // reply to its own request.
      EXPECT_EQ(m->Message[7], i);
    }
  }

  // New routes from the server (none): an update (after the DNS one, maybe).
  server_->Broadcast({.Routes = std::vector<capsule::RouteRange>{}});
  auto updates = session.Updates();
  std::optional<Config> u;
  // A DNS update may be queued first and still carry the old routes, so updates are taken until
  // one has no routes. The wait is at most 400 sleeps of 5 ms, about 2 s.
  for (int i = 0; i < 400 && !(u && u->Routes.empty()); ++i) {
    if (auto next = updates.TryTake())
      u = next;
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Routes.empty());
  // An update is a whole configuration: the broadcast named only routes, yet the addresses are
  // still there.
  EXPECT_EQ(u->Addresses, want.Addresses);

  EXPECT_TRUE(session.Close());
  EXPECT_TRUE(session.Close());
  // Closing the session also closes the QUIC connection under it, and a second Close still
  // succeeds.
  EXPECT_TRUE(conn->Done().IsClosed());
  Bytes buf(100);
  EXPECT_FALSE(session.ReadPacket(buf));
  EXPECT_FALSE(session.WritePacket(Ping(A("10.0.0.2"), A("10.1.2.3"), 9)));
}

TEST_F(RequestH3, PacketsTheTunnelDoesNotCarry) {
  ASSERT_TRUE(Start({.Initial = SampleAssignment(true)}));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  Session& session = **s;

  // Not from an assigned address, or not IP at all: dropped quietly.
  for (const Bytes& p : {Ping(A("10.0.0.3"), A("10.1.2.3"), 1), Bytes{0x12, 0x34}}) {
    auto w = session.WritePacket(p);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_TRUE(w->empty());
  }

  // Too large for one datagram: dropped and answered with "too big" for 1280.
  struct Case {
    netip::Addr from, to;
    std::uint8_t type, code;
  };
  // Type 3 code 4 is ICMP "fragmentation needed"; type 2 code 0 is ICMPv6 "packet too big".
  for (const Case& c :
       {Case{A("10.0.0.2"), A("10.1.2.3"), 3, 4}, Case{A("fd00::2"), A("fd00::99"), 2, 0}}) {
    auto w = session.WritePacket(Ping(c.from, c.to, 1, 1400));
    ASSERT_TRUE(w) << w.error().Message();
    auto m = packet::ICMP(*w);
    ASSERT_TRUE(m) << "no ICMP reply";
    // The error is addressed as if the packet's destination had sent it, back to the packet's
    // source.
    EXPECT_EQ(m->Src, c.to);
    EXPECT_EQ(m->Dst, c.from);
    EXPECT_EQ(m->Message[0], c.type);
    EXPECT_EQ(m->Message[1], c.code);
    // The MTU: 16 bits at 6 for ICMP, 32 bits at 4 for ICMPv6.
    const auto& b = m->Message;
    // One 32-bit read serves both layouts because bytes 4 and 5 are zero for ICMP: 1280 arrives as
    // 0, 0, 5, 0.
    EXPECT_EQ(std::uint32_t(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7], 1280u);
  }
  // Only now a packet that goes through: the server saw nothing before it.
  ASSERT_TRUE(session.WritePacket(Ping(A("10.0.0.2"), A("10.1.2.3"), 2)));
  Bytes buf(2000);
  ASSERT_TRUE(session.ReadPacket(buf));
  // The reply just read shows that the server has handled this ping, so the count is settled. One
  // means that none of the four packets written before it got through.
  EXPECT_EQ(server_->PacketsIn(), 1u);
}

TEST_F(RequestH3, RefusalsMovesAndUnusableServers) {
  struct Case {
    const char* name;
    std::function<void(connectipserver::Options&)> set;
    std::string password;
    std::function<void(const base::Error&)> check;
  };
  // Builds a check for the exact text, for example 401 gives the refusal message followed by
  // "(status 401)". A 200 without the capsule header counts as a refusal as well.
  auto refusedWith = [](int status) {
    return [status](const base::Error& e) {
      EXPECT_TRUE(e.Is(kRefused)) << e.Message();
      EXPECT_EQ(e.Message(), base::Sprintf("%s (status %d)", kRefused.Message(), status));
    };
  };
  // For servers that lack a needed HTTP/3 setting: the error must name the setting and must not
  // count as a refusal.
  auto says = [](std::string text) {
    return [text](const base::Error& e) {
      EXPECT_FALSE(e.Is(kRefused));
      EXPECT_EQ(e.Message(), text);
    };
  };
  const Case cases[] = {
      {"wrong password", [](auto&) {}, "wrong", refusedWith(401)},
      {"407", [](auto& o) { o.RefuseStatus = 407; }, "secret", refusedWith(407)},
      {"moved",
       [](auto& o) {
         o.RefuseStatus = 308;
         o.MovedURL = "https://vpn.example.net/office";
       },
       "secret",
       [](const base::Error& e) {
         const MovedError* m = e.As<MovedError>();
         // ASSERT returns from this callback only, which is enough to keep a null pointer from
         // being dereferenced below.
         ASSERT_NE(m, nullptr) << e.Message();
         EXPECT_EQ(m->URL, "https://vpn.example.net/office");
       }},
      {"308 to nowhere useful",
       [](auto& o) {
         o.RefuseStatus = 308;
         // A plain http target is not accepted as a move, so the answer falls back to an ordinary
         // refusal with status 308.
         o.MovedURL = "http://vpn.example.net/";
       },
       "secret", refusedWith(308)},
      {"200 without Capsule-Protocol", [](auto& o) { o.CapsuleProtocol = ""; }, "secret",
       refusedWith(200)},
      {"no extended CONNECT", [](auto& o) { o.ExtendedConnect = false; }, "secret",
       says("connect-ip: the server did not enable extended CONNECT")},
      {"no HTTP datagrams", [](auto& o) { o.H3Datagrams = false; }, "secret",
       says("connect-ip: the server did not enable HTTP datagrams")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectipserver::Options o;
    o.Initial = SampleAssignment(true);
    // Options are fixed once the server starts, so each case changes them first and gets a server
    // of its own.
    c.set(o);
    ASSERT_TRUE(Start(o));
    auto s = Open(c.password);
    ASSERT_FALSE(s);
    c.check(s.error());
    EXPECT_TRUE(conn->Done().IsClosed());
  }
}

TEST_F(RequestH3, EndsWithoutHanging) {
  {
    // No routes ever: the wait ends with the context, and the connection closes.
    connectipserver::Options o;
    // Readiness needs both addresses and routes, so with addresses alone the 300 ms limit is what
    // ends the wait.
    o.Initial = connectipserver::Assignment{.Addresses = SampleAssignment(true).Addresses};
    ASSERT_TRUE(Start(o));
    auto s = Open("secret", 300ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "waiting for addresses and routes: context deadline exceeded");
    EXPECT_TRUE(conn->Done().IsClosed());
  }
  {
    // The server ends the tunnel's stream before it is ready.
    connectipserver::Options o;
    o.Initial =
        connectipserver::Assignment{.Addresses = SampleAssignment(true).Addresses, .Hangup = true};
    ASSERT_TRUE(Start(o));
    const auto start = std::chrono::steady_clock::now();
    auto s = Open("secret", 5s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "waiting for addresses and routes: EOF");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the 5 s deadline
  }
  {
    // A capsule cut short, then the stream's end: the session ends.
    connectipserver::Options o;
    o.Initial = SampleAssignment(true);
    // Type 0, then 0x40 0x80, which is a two-byte length of 128, then a single byte of value: 127
    // bytes are missing when the stream ends. The delay lets the session become ready first.
    o.Later = {{.Delay = 30ms, .Send = {.Raw = {0x00, 0x40, 0x80, 0x00}, .Hangup = true}}};
    ASSERT_TRUE(Start(o));
    auto s = Open();
    ASSERT_TRUE(s) << s.error().Message();
    Bytes buf(2000);
    auto n = (*s)->ReadPacket(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(net::kUnexpectedEOF)) << n.error().Message();
  }
  {
    // The server goes away: reads and writes fail.
    connectipserver::Options o;
    o.Initial = SampleAssignment(true);
    ASSERT_TRUE(Start(o));
    auto s = Open();
    ASSERT_TRUE(s) << s.error().Message();
    // Closes the server while the main thread is blocked in ReadPacket. The thread joins at the
    // end of the block, before the session it disturbs is destroyed.
    std::jthread stop([this] {
      std::this_thread::sleep_for(50ms);
      server_->Close();
    });
    Bytes buf(2000);
    auto n = (*s)->ReadPacket(buf);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().As<quic::CloseError>(), nullptr) << n.error().Message();
  }
  {
    // Nobody listens on the UDP port: the dial ends with its context.
    connectipserver::Options o;
    // The server still has an address to dial, but no HTTP/3 behind it.
    o.HTTP3 = false;
    ASSERT_TRUE(Start(o));
    auto c = Dial(300ms);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(base::kDeadlineExceeded)) << c.error().Message();
  }
}

// A QUIC server that completes the handshake and then says nothing: no
// SETTINGS, no response. The request ends with its deadline and closes the
// connection.
TEST_F(RequestH3, SilentServerEndsWithTheDeadline) {
  // The request never reaches this server, but OpenOn takes its URL and host from server_, which
  // must therefore exist.
  ASSERT_TRUE(Start({}));
  quic::Config config;
  config.TLS.Creds = servers_->Certificate();
  config.TLS.NextProtos = {"h3"};
  // Lets the client open its request stream, so that what it waits for is an answer and not
  // permission to ask.
  config.MaxIncomingBidiStreams = 16;
  auto l = quic::Listener::Listen(netip::AddrPort(A("127.0.0.1"), 0), config);
  ASSERT_TRUE(l) << l.error().Message();
  // Declared outside the thread so that the accepted connection lives on after the acceptor ends.
  std::unique_ptr<quic::Conn> accepted;
  std::jthread acceptor([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    if (auto c = (*l)->Accept(ctx)) accepted = std::move(*c);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto c = dialQUIC(ctx, (*l)->Addr(), tls_, nullptr);
  cancel();
  ASSERT_TRUE(c) << c.error().Message();
  quicConn qc = *c;
  const auto start = std::chrono::steady_clock::now();
  auto s = OpenOn(qc, "secret", 300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded)) << s.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(qc->Done().IsClosed());
  // The acceptor uses the listener, so it has to finish before the listener is closed.
  acceptor.join();
  (*l)->Close();
}

TEST_F(RequestH3, IdleConnectionTimesOut) {
  ASSERT_TRUE(Start({.Initial = SampleAssignment(true)}));
  // Dials directly because the fixture's Dial has no way to set these options. Without keep-alives
  // and with no packets flowing, the connection passes its 300 ms idle limit while ReadPacket
  // waits, and the read returns that error.
  quic::Config config;
  config.TLS = tls_;
  config.KeepAlive = 0ms;
  config.IdleTimeout = 300ms;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto c = quic::Dial(ctx, server_->Addr(), config, nullptr);
  cancel();
  ASSERT_TRUE(c);
  auto s = OpenOn(quicConn(std::move(*c)));
  ASSERT_TRUE(s) << s.error().Message();
  Bytes buf(2000);
  auto n = (*s)->ReadPacket(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(quic::kIdleTimeout)) << n.error().Message();
}

}  // namespace
}  // namespace client
