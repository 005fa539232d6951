// Dials against the test server on the loopback: the automatic choice with
// and without UDP, fallback, final outcomes, fixed transports, the socket
// control function and resumption over QUIC.
#include "client/dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/sys.h"
#include "packet/packet.h"
#include "support/addrs.h"
#include "support/testserver.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testaddrs::A;
using testaddrs::P;
using testserver::SampleAssignment;

// A UDP socket on the server's port that takes every datagram and never
// answers, as a network that drops UDP would.
class UDPBlackHole {
 public:
  explicit UDPBlackHole(const netip::AddrPort& at) {
    auto s = net::sys::OpenSocket(at.Addr(), false);
    EXPECT_TRUE(s);
    if (!s) return;
    sock_ = *s;
    auto b = net::sys::Bind(sock_, at);
    EXPECT_TRUE(b) << b.error().Message();
  }
  ~UDPBlackHole() {
    // The handle stays invalid when opening failed, and then there is nothing to close.
    if (sock_ != net::kInvalidSocket) net::sys::CloseSocket(sock_);
  }

 private:
  net::RawSocket sock_ = net::kInvalidSocket;
};

// The sockets the dialer's control function saw, with the time since `start`.
struct ControlLog {
  struct entry {
    std::string network;
    Clock::duration at;
  };
  // Guards entries and start, since the QUIC and TCP attempts can open their sockets at the same
  // time.
  std::mutex mu;
  Clock::time_point start = Clock::now();
  std::vector<entry> entries;

  net::ControlFunc Func() {
    return [this](std::string_view network, const netip::AddrPort&,
                  net::RawSocket) -> base::Result<void> {
      std::lock_guard lock(mu);
      entries.push_back({std::string(network), Clock::now() - start});
      return base::Ok();
    };
  }
  std::optional<Clock::duration> First(std::string_view network) {
    std::lock_guard lock(mu);
    // Entries are appended as sockets are opened, so the first match is the earliest.
    for (const entry& e : entries) {
      if (e.network == network) return e.at;
    }
    return std::nullopt;
  }
};

class DialerE2E : public ::testing::Test {
 protected:
  // The servers are created by a member initializer, where a failure cannot stop the test, so the
  // result is checked here.
  void SetUp() override { ASSERT_TRUE(servers_) << servers_.error().Message(); }

  // A server at "/net" sending SampleAssignment(), and the dialer pointed at it.
  testing::AssertionResult Start(connectipserver::Options o) {
    o.NetworkPath = "/net";
    o.Initial = SampleAssignment();
    auto s = servers_->Start(std::move(o));
    if (!s) return testing::AssertionFailure() << s.error().Message();
    // Replaces any earlier server, so a test may call Start again and Protocols() then covers the
    // new server's requests alone.
    server_ = std::move(*s);
    servers_->Aim(dialer_, *server_);
    dialer_.Control = log_.Func();
    return testing::AssertionSuccess();
  }

  base::Result<std::shared_ptr<Session>> Dial(std::chrono::milliseconds timeout = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    {
      // Clears the log so that times count from this dial. The lock must be released before Dial,
      // because the control function takes it for each socket.
      std::lock_guard lock(log_.mu);
      log_.entries.clear();
      log_.start = Clock::now();
    }
    auto s = dialer_.Dial(ctx);
    // Ends the dial's context before the session is used. The echoes that follow show that a
    // session does not depend on it.
    cancel();
    return s;
  }

  // The protocols of the requests the server saw, as transports.
  std::vector<std::string> Protocols() {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) {
      // The server reports "http/1.1" where Transport::Text() says "h1"; mapping it lets tests
      // compare the two directly.
      out.push_back(r.Protocol == "http/1.1" ? "h1" : r.Protocol);
    }
    return out;
  }

  base::Result<testserver::Servers> servers_ = testserver::Servers::New();
  std::unique_ptr<connectipserver::Server> server_;
  Dialer dialer_;
  ControlLog log_;
};

// A ping from the assigned address comes back through the session.
void ExpectEcho(Session& s) {
  auto ping = packet::EchoRequest(A("10.0.0.2"), A("10.0.0.1"), 7, 1);
  auto reply = s.WritePacket(ping);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(reply->empty());
  std::vector<std::uint8_t> buf(2048);
  auto n = s.ReadPacket(buf);
  ASSERT_TRUE(n) << n.error().Message();
  // An echo reply repeats the request's payload, so the lengths match; the contents are not
  // compared.
  EXPECT_EQ(*n, ping.size());
}

TEST_F(DialerE2E, AutomaticPicksHTTP3WhenUDPWorks) {
  ASSERT_TRUE(Start({}));
  auto s = Dial();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Transport(), Transport::H3);
  EXPECT_EQ((*s)->Config().Addresses, std::vector{P("10.0.0.2/32")});
  ExpectEcho(**s);
  EXPECT_EQ(Protocols(), std::vector<std::string>{"h3"});
  EXPECT_TRUE(log_.First("udp4"));  // the control function saw the UDP socket
  EXPECT_TRUE((*s)->Close());
}

TEST_F(DialerE2E, UDPBlockedFallsBackToTCPWithinTheHeadStart) {
  struct Case {
    std::vector<std::string> alpn;
    Transport want;
  };
  for (const Case& c :
       {Case{{"h2", "http/1.1"}, Transport::H2}, Case{{"http/1.1"}, Transport::H1}}) {
    SCOPED_TRACE(c.want.String());
    ASSERT_TRUE(Start({.ALPN = c.alpn, .HTTP3 = false}));
    // TCP and UDP ports are separate, so this can bind the server's port number while HTTP/3 is
    // off. With no socket there, the system could report the port as unreachable, and QUIC would
    // fail at once instead of hanging.
    UDPBlackHole hole(server_->Addr());
    auto s = Dial();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Transport(), c.want);
    ExpectEcho(**s);
    auto tcp = log_.First("tcp4");
    ASSERT_TRUE(tcp);
    // QUIC had its head start, and TCP did not wait for QUIC's 3 s timeout.
    EXPECT_GE(*tcp, 300ms);
    EXPECT_LT(*tcp, 2500ms);
    // A single request reached the server, so a server offering just http/1.1 was not asked over
    // HTTP/2 first.
    EXPECT_EQ(Protocols(), std::vector<std::string>{std::string(c.want.Text())});
    server_.reset();
  }
}

TEST_F(DialerE2E, HTTP3WithoutDatagramsFallsBackToHTTP2) {
  ASSERT_TRUE(Start({.H3Datagrams = false}));
  auto s = Dial();
  ASSERT_TRUE(s) << s.error().Message();
  // UDP works here, so what rules out HTTP/3 is the server's missing datagram support, not a
  // timeout.
  EXPECT_EQ((*s)->Transport(), Transport::H2);
  ExpectEcho(**s);
}

TEST_F(DialerE2E, RefusalsAndMovesOverHTTP3AreFinal) {
  ASSERT_TRUE(Start({}));
  dialer_.Password = "wrong";
  auto s = Dial();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kRefused));
  EXPECT_EQ(s.error().Message(), kRefused.Message() + " (status 401)");
  // One request in all: the refusal was not tried again over TCP.
  EXPECT_EQ(Protocols(), std::vector<std::string>{"h3"});

  ASSERT_TRUE(Start({.RefuseStatus = 308, .MovedURL = "https://moved.example/net"}));
  s = Dial();
  ASSERT_FALSE(s);
  const MovedError* m = s.error().As<MovedError>();
  ASSERT_NE(m, nullptr) << s.error().Message();
  EXPECT_EQ(m->URL, "https://moved.example/net");
  EXPECT_EQ(Protocols(), std::vector<std::string>{"h3"});
}

TEST_F(DialerE2E, FixedTransportsNeverFallBack) {
  // Each transport works on its own...
  for (Transport t : {Transport::H3, Transport::H2, Transport::H1}) {
    SCOPED_TRACE(t.String());
    // A new server for each round keeps the requests of the previous transport out of Protocols().
    ASSERT_TRUE(Start({}));
    dialer_.Transport = t;
    auto s = Dial();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Transport(), t);
    EXPECT_EQ(Protocols(), std::vector<std::string>{std::string(t.Text())});
  }
  // ...and its failure is the dial's, unchanged.
  ASSERT_TRUE(Start({.ALPN = {"http/1.1"}}));
  dialer_.Transport = Transport::H2;
  auto s = Dial();
  ASSERT_FALSE(s);
  // The client offers "h2" alone, so nothing is agreed on.
  EXPECT_EQ(s.error().Message(), "the server does not speak HTTP/2 (ALPN \"\")");
  // The dial failed once the handshake had settled the protocol, before a request was sent.
  EXPECT_TRUE(Protocols().empty());

  ASSERT_TRUE(Start({.H3Datagrams = false}));
  dialer_.Transport = Transport::H3;
  s = Dial();
  ASSERT_FALSE(s);
  // A fixed transport's error comes without the prefix that the automatic choice puts before each
  // failure.
  EXPECT_EQ(s.error().Message().find("h3: "), std::string::npos) << s.error().Message();
  // No TCP socket was opened, so there was no hidden attempt at a fallback.
  EXPECT_FALSE(log_.First("tcp4"));
  EXPECT_TRUE(Protocols().empty());
}

TEST_F(DialerE2E, CheckedBeforeDialing) {
  ASSERT_TRUE(Start({}));
  dialer_.Server = "http://example.com";
  auto s = Dial();
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix, which leaves the reason after the URL open.
  EXPECT_EQ(s.error().Message().rfind("client: server URL \"http://example.com\"", 0), 0u)
      << s.error().Message();

  dialer_.Server = server_->URL();
  dialer_.Addr = {};
  s = Dial();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "client: no server address");
  // Dial clears the log when it starts, so this speaks for the second call: the missing address
  // was noticed before a socket was opened.
  EXPECT_TRUE(log_.entries.empty());
}

TEST_F(DialerE2E, QUICReconnectsResumeFromTheirOwnCache) {
  ASSERT_TRUE(Start({}));
  const std::string host = server_->Addr().String();
  auto connect = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    // Calls the QUIC step directly, without the choice of transport or a request, so that
    // Resumed() can be read from the connection.
    auto q = dialer_.connectQUIC(ctx, host);
    cancel();
    return q;
  };
  auto first = connect();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE((*first)->Resumed());
  EXPECT_EQ((*first)->ALPN(), "h3");
  auto quicCache = dialer_.tlsConfig(host, true, {}).Cache;
  // The ticket arrives after the handshake.
  for (int i = 0; i < 1000 && quicCache->Len() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(quicCache->Len(), 1u);
  // The cache for TCP stays empty, so a QUIC ticket is not offered on a TLS connection over TCP.
  EXPECT_EQ(dialer_.tlsConfig(host, false, {}).Cache->Len(), 0u);
  auto second = connect();
  // A third connection shows that resuming once leaves the cache able to resume again.
  auto third = connect();
  ASSERT_TRUE(second && third);
  EXPECT_TRUE((*second)->Resumed());
  EXPECT_TRUE((*third)->Resumed());
}

}  // namespace
}  // namespace client
