// Sessions over real TLS against the test server: HTTP/1.1 and HTTP/2 come
// up with the server's assignment, carry pings both ways, follow updates, and
// refuse or move as the server answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/dialer.h"
#include "client/request.h"
#include "client/request_h1.h"
#include "client/request_h2.h"
#include "client/session.h"
#include "packet/packet.h"
#include "support/addrs.h"
#include "support/testserver.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testaddrs::A;
using testaddrs::P;
using testserver::SampleAssignment;

// The name does three jobs: it picks the request function, labels the test, and must equal the
// text of the session's own transport. The ALPN list goes to both the server and the dialer.
struct Transport {
  std::string name;
  std::vector<std::string> alpn;
};

// Runs each test once per transport. Start must come before Open, because it creates the server
// and points the dialer at it.
class TestServerE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(servers_) << servers_.error().Message(); }

  // A server speaking the transport, and the dialer pointed at it.
  testing::AssertionResult Start(connectipserver::Options o) {
    o.ALPN = GetParam().alpn;
    auto s = servers_->Start(std::move(o));
    if (!s) return testing::AssertionFailure() << s.error().Message();
    server_ = std::move(*s);
    // Needed after each start, since a new server replaces the old one and the dialer would
    // otherwise keep its former target.
    servers_->Aim(dialer_, *server_);
    return testing::AssertionSuccess();
  }

  // One 5 s context covers both the TLS connection and the request, and it is cancelled on either
  // way out. The session must go on working after that.
  base::Result<std::shared_ptr<Session>> Open(std::string password = "secret") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    std::string host = server_->Addr().String();
    tunnelRequest req{
        .server = dialer_.Server, .host = host, .client = "alice", .password = password};
    auto conn = dialer_.connectTLS(ctx, host, GetParam().alpn);
    if (!conn) {
      cancel();
      return base::Fail(conn.error());
    }
    // Anything not named "h2" goes over HTTP/1.1, so a new transport in the list needs a branch
    // here as well.
    auto s = GetParam().name == "h2" ? requestH2(ctx, req, std::move(*conn))
                                     : requestH1(ctx, req, std::move(*conn));
    cancel();
    return s;
  }

  base::Result<testserver::Servers> servers_ = testserver::Servers::New();
  std::unique_ptr<connectipserver::Server> server_;
  Dialer dialer_;
};

INSTANTIATE_TEST_SUITE_P(Transports, TestServerE2E,
                         ::testing::Values(Transport{"h1", {"http/1.1"}}, Transport{"h2", {"h2"}}),
                         [](const auto& info) { return info.param.name; });

TEST_P(TestServerE2E, SessionCarriesPingsAndUpdates) {
  ASSERT_TRUE(Start({.Initial = SampleAssignment()}));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  Session& session = **s;
  EXPECT_EQ(session.Transport().String(), GetParam().name);
  Config want{.Addresses = {P("10.0.0.2/32")},
              .Routes = *SampleAssignment().Routes,
              .DNS = *SampleAssignment().DNS};
  EXPECT_EQ(session.Config(), want);

  // Sends one echo request and reads exactly one packet, so nothing else may be waiting in the
  // session. An ASSERT in here leaves only the lambda, and the test goes on.
  auto ping = [&](int i) {
    const std::uint8_t payload[] = {'p', 'i', 'n', 'g'};
    auto w = session.WritePacket(
        packet::EchoRequest(A("10.0.0.2"), A("10.1.2.3"), 7, std::uint16_t(i), payload));
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_TRUE(w->empty());
    std::vector<std::uint8_t> buf(2000);
    auto n = session.ReadPacket(buf);
    ASSERT_TRUE(n) << n.error().Message();
    auto m = packet::ICMP(std::span(buf.data(), *n));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Src, A("10.1.2.3"));
    EXPECT_EQ(m->Dst, A("10.0.0.2"));
    EXPECT_EQ(m->Message[0], 0);  // echo reply
    // Byte 7 is the low byte of the sequence number, which holds the whole number for values below
    // 256.
    EXPECT_EQ(m->Message[7], i);
  };
  for (int i = 0; i < 3; ++i) ping(i);

  // New routes from the server: the reader takes them in before the next
  // reply, and they make one update.
  server_->Broadcast({.Routes = std::vector<capsule::RouteRange>{}});
  ping(3);
  // No polling is needed: the reply just read came after the new routes on the same stream, so the
  // update is already queued.
  std::optional<Config> u = session.Updates().TryTake();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Routes.empty());
  // The broadcast carried only routes, but the update holds the full configuration.
  EXPECT_EQ(u->Addresses, want.Addresses);
  EXPECT_TRUE(session.Close());
}

// Packets and capsules pushed to every tunnel while tunnels come and go: a
// push must never reach a connection that has gone.
TEST_P(TestServerE2E, PushesWhileTunnelsEnd) {
  ASSERT_TRUE(Start({.Initial = SampleAssignment()}));
  // The thread is asked to stop and joined when it goes out of scope, also when an ASSERT returns
  // early. The server is a fixture member and outlives it.
  std::jthread pusher([&](std::stop_token stop) {
    const auto pkt = packet::EchoRequest(A("10.1.2.3"), A("10.0.0.2"), 7, 1);
    while (!stop.stop_requested()) {
      server_->SendPacket(pkt);
      server_->Broadcast({.Routes = SampleAssignment().Routes});
      std::this_thread::yield();
    }
  });
  // Nothing is read from these sessions. Each only has to open and close while the pusher keeps
  // writing to whatever tunnels exist at that moment.
  for (int i = 0; i < 20; ++i) {
    auto s = Open();
    ASSERT_TRUE(s) << s.error().Message();
    (void)(*s)->Close();
  }
}

TEST_P(TestServerE2E, RefusedAndMoved) {
  ASSERT_TRUE(Start({.Initial = SampleAssignment()}));
  auto s = Open("wrong");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kRefused)) << s.error().Message();
  EXPECT_NE(s.error().Message().find("(status 401)"), std::string::npos) << s.error().Message();

  // The second server replaces the first, and this time the password is right, so the error comes
  // from the 308 answer alone.
  ASSERT_TRUE(Start({.Initial = SampleAssignment(),
                     .RefuseStatus = 308,
                     .MovedURL = "https://vpn.example.net/office"}));
  s = Open();
  ASSERT_FALSE(s);
  const MovedError* moved = s.error().As<MovedError>();
  ASSERT_NE(moved, nullptr) << s.error().Message();
  EXPECT_EQ(moved->URL, "https://vpn.example.net/office");
}

TEST_P(TestServerE2E, ServerThatNeverSendsAddressesTimesOut) {
  connectipserver::Options o;
  // Routes without addresses are not enough for readiness, so the wait can end only with the
  // context.
  o.Initial = connectipserver::Assignment{.Routes = SampleAssignment().Routes};
  ASSERT_TRUE(Start(o));
  // Open has a fixed 5 s limit, so its steps are repeated here with a short one. The 300 ms also
  // include connecting, which must succeed for the test to reach the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  std::string host = server_->Addr().String();
  tunnelRequest req{
      .server = dialer_.Server, .host = host, .client = "alice", .password = "secret"};
  auto conn = dialer_.connectTLS(ctx, host, GetParam().alpn);
  ASSERT_TRUE(conn);
  auto s = GetParam().name == "h2" ? requestH2(ctx, req, std::move(*conn))
                                   : requestH1(ctx, req, std::move(*conn));
  cancel();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "waiting for addresses and routes: context deadline exceeded");
}

TEST_P(TestServerE2E, ConnectionCutMidCapsuleEndsTheSession) {
  connectipserver::Options o;
  o.Initial = SampleAssignment();
  // The header announces type 0 and a length of 128 (0x40 0x80), but one byte of value follows
  // before the hangup. The delay leaves time for the session to become ready.
  o.Later = {{.Delay = 30ms, .Send = {.Raw = {0x00, 0x40, 0x80, 0x00}, .Hangup = true}}};
  ASSERT_TRUE(Start(o));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::uint8_t> buf(2000);
  auto n = (*s)->ReadPacket(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(net::kUnexpectedEOF)) << n.error().Message();
}

// A server that answers from inside its packet callback, with more bytes in
// flight than any flow-control window holds, keeps reading and still closes.
TEST_P(TestServerE2E, SynchronousEchoUnderLoadThenClose) {
  connectipserver::Options o;
  o.Initial = SampleAssignment();
  // The reply is sent inside the callback and is the packet itself, unchanged, so each one read
  // below must have the size of the one written.
  o.OnPacket = [](std::span<const std::uint8_t> p, const connectipserver::ReplyFunc& reply) {
    (void)reply(p);
  };
  ASSERT_TRUE(Start(o));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  Session& session = **s;

  constexpr int kPackets = 4000;  // 5 MB each way
  // 28 bytes are the IPv4 and ICMP headers, which makes each packet 1280 bytes; 4000 of them are
  // 5,120,000 bytes.
  const std::vector<std::uint8_t> pkt = packet::EchoRequest(
      A("10.0.0.2"), A("10.1.2.3"), 0, 0, std::vector<std::uint8_t>(1280 - 28, 0));
  // Writing needs a thread of its own. If one thread wrote everything before reading, the unread
  // replies would fill the windows, the server would block in its callback, and both sides would
  // stall.
  std::jthread writer([&] {
    for (int i = 0; i < kPackets; ++i) {
      if (!session.WritePacket(pkt)) return;
    }
  });
  // A stalled stream ends the session instead of hanging the test.
  std::atomic<bool> finished{false};
  // Declared after the writer and therefore destroyed first. When an ASSERT below returns early,
  // it is told to stop, finds finished still false and closes the session. That makes a blocked
  // write fail, so the writer can be joined.
  std::jthread watchdog([&](std::stop_token stop) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    if (!finished) (void)session.Close();
  });

  std::vector<std::uint8_t> buf(2000);
  int got = 0;
  for (; got < kPackets; ++got) {
    auto n = session.ReadPacket(buf);
    ASSERT_TRUE(n) << "after " << got << " replies: " << n.error().Message();
    ASSERT_EQ(*n, pkt.size());
  }
  // Set before the stop request: in the other order the watchdog could wake, find it false and
  // close a session that is still in use.
  finished = true;
  watchdog.request_stop();
  writer.join();
  // No waiting is needed here: a packet has to arrive before it can be echoed, and all the echoes
  // have been read.
  EXPECT_EQ(server_->PacketsIn(), std::uint64_t(kPackets));
  // The server counts a reply once its write returned, which may be after we read it.
  for (int i = 0; i < 200 && server_->PacketsOut() < std::uint64_t(kPackets); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_->PacketsOut(), std::uint64_t(kPackets));
  // The session is still open on the client's side, so the server has to end the tunnel by itself
  // and count none afterwards.
  server_->Close();
  EXPECT_EQ(server_->OpenTunnels(), 0);
  (void)session.Close();
}

}  // namespace
}  // namespace client
