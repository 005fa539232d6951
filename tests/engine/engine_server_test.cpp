// The engine with an in-memory host and the real dialer against the test
// server on the loopback: the device set-up from the server's assignment,
// pings both ways over every transport, reconnecting after the server hangs
// up, following a moved network, and stopping after refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "helpers.h"
#include "running.h"
#include "slog/recorder.h"
#include "support/testserver.h"

namespace enginetest {
namespace {

using engine::State;
using testing::ElementsAre;

// Addresses of both families, every IPv4 address and one IPv6 /112 routed,
// and two nameservers: plain DNS at priority 2, DNS over HTTPS at priority 1.
connectipserver::Assignment ServerAssignment() {
  connectipserver::Assignment a;
  a.Addresses = {{.RequestID = 0, .Prefix = P("fd00::2/128")},
                 {.RequestID = 0, .Prefix = P("10.0.0.2/32")}};
  a.Routes = {Range("0.0.0.0", "255.255.255.255"), Range("fd00::", "fd00::ffff")};
  capsule::Nameserver plain;
  plain.Priority = 2;
  plain.IPv4 = {A("10.0.0.53")};
  capsule::Nameserver doh;
  doh.Priority = 1;
  doh.IPv4 = {A("10.0.0.54")};
  doh.AuthDomain = "dns.example";
  doh.Params = {{1, {2, 'h', '2'}}, {7, {'/', 'q', '{', '?', 'd', 'n', 's', '}'}}};
  a.DNS = {{.Nameservers = {plain, doh}, .InternalDomains = {}, .SearchDomains = {}}};
  return a;
}

// An ICMP echo request from src to dst with the given sequence number.
Bytes EchoRequest(std::string_view src, std::string_view dst, std::uint8_t seq) {
  return packet::EchoRequest(A(src), A(dst), 0x1234, seq, Bytes(8, 0xab));
}

class EngineServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers) << servers.error().Message();
    servers->Initial = ServerAssignment();
  }

  // A test server expecting alice's credentials and sending the assignment;
  // null (and a failure) when it does not start.
  std::unique_ptr<connectipserver::Server> StartServer(connectipserver::Options o = {}) {
    auto s = servers->Start(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // An engine for the server with the fake host and quick back-off.
  std::unique_ptr<engine::Engine> NewEngine(const connectipserver::Server& server,
                                            client::Transport t = client::Transport::Auto,
                                            std::string password = "secret") {
    auto e = std::make_unique<engine::Engine>();
    servers->Aim(e->Dialer, server);
    e->Dialer.Password = std::move(password);
    e->Dialer.Transport = t;
    e->Host = host;
    e->Logger = slog::Logger(rec);
    e->MinBackoff = 1ms;
    e->MaxBackoff = 4ms;
    return e;
  }

  base::Result<testserver::Servers> servers = testserver::Servers::New();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<slog::Recorder> rec = std::make_shared<slog::Recorder>();
};

TEST_F(EngineServerTest, ConfiguresTheDeviceAndCarriesPingsOverEveryTransport) {
  struct Case {
    client::Transport transport;
    std::vector<std::string> want;  // acceptable transports in the status
  };
  const Case cases[] = {
      {client::Transport::H1, {"h1"}},
      {client::Transport::H2, {"h2"}},
      {client::Transport::H3, {"h3"}},
      // QUIC's head start makes HTTP/3 the usual winner; TCP may still win
      // on a loaded machine.
      {client::Transport::Auto, {"h3", "h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport.String()));
    host = std::make_shared<FakeHost>();
    auto server = StartServer();
    ASSERT_TRUE(server);
    auto e = NewEngine(*server, c.transport);
    Running run(*e);

    auto st = WaitState(*e, State::kConnected);
    ASSERT_TRUE(st);
    EXPECT_THAT(c.want, testing::Contains(st->Transport));
    EXPECT_EQ(st->Server, server->Addr());
    EXPECT_EQ(st->Device, "tun0");

    // The DNS offer may come as an update just after the session became
    // ready (an HTTP/3 session reads each kind of capsule on a task of its
    // own); the device is then configured again, and stays the same.
    ASSERT_TRUE(Eventually([&] {
      auto lock = host->Lock();
      return !host->configured.empty() && !host->configured.back().Resolver.Servers.empty();
    }));
    std::shared_ptr<FakeDevice> dev;
    {
      auto lock = host->Lock();
      EXPECT_LE(host->configured.size(), 2u);
      EXPECT_EQ(host->devices, 1);
      const engine::Settings& s = host->configured.back();
      EXPECT_THAT(s.Addresses, ElementsAre(P("10.0.0.2/32"), P("fd00::2/128")));
      EXPECT_THAT(s.Routes, ElementsAre(P("0.0.0.0/1"), P("128.0.0.0/1"), P("fd00::/112")));
      EXPECT_THAT(s.Excluded, ElementsAre(P("127.0.0.1/32")));
      EXPECT_THAT(s.DNS, ElementsAre(A("10.0.0.53")));
      EXPECT_EQ(s.MTU, 1280);
      // Every IPv4 address is routed, so the offered servers serve every
      // name, the priority-1 DNS over HTTPS server first.
      ASSERT_EQ(s.Resolver.Servers.size(), 2u);
      EXPECT_EQ(s.Resolver.Servers[0].Addr, A("10.0.0.54"));
      EXPECT_EQ(s.Resolver.Servers[0].Proto, sysdns::Proto::kHTTPS);
      EXPECT_EQ(s.Resolver.Servers[0].Name, "dns.example");
      EXPECT_EQ(s.Resolver.Servers[0].Path, "/q{?dns}");
      EXPECT_EQ(s.Resolver.Servers[1].Addr, A("10.0.0.53"));
      EXPECT_EQ(s.Resolver.Servers[1].Proto, sysdns::Proto::kDNS);
      EXPECT_EQ(s.Resolver.Domains, std::vector<std::string>{""});
      dev = host->device;
    }
    ASSERT_TRUE(dev);

    const Bytes ping4 = EchoRequest("10.0.0.2", "10.0.0.1", 1);
    const Bytes ping6 = EchoRequest("fd00::2", "fd00::1", 2);
    dev->q.Push(ping4);
    dev->q.Push(ping6);
    auto got = dev->q.WaitRecorded(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& reply : got) {
      auto m = packet::ICMP(reply);
      ASSERT_TRUE(m);
      const bool v4 = m->Src.Is4();
      EXPECT_EQ(m->Src, A(v4 ? "10.0.0.1" : "fd00::1"));
      EXPECT_EQ(m->Dst, A(v4 ? "10.0.0.2" : "fd00::2"));
      EXPECT_EQ(m->Message[0], v4 ? 0 : 129);  // echo reply
      EXPECT_EQ(m->Message[7], v4 ? 1 : 2);
    }
    const std::uint64_t bytes = ping4.size() + ping6.size();
    // A packet is counted as sent once the session took it, which may be
    // after its answer is back.
    EXPECT_TRUE(Eventually([&] { return e->Stats().TxPackets == 2; }));
    const auto stats = e->Stats();
    EXPECT_EQ(stats.TxPackets, 2u);
    EXPECT_EQ(stats.TxBytes, bytes);
    EXPECT_EQ(stats.RxPackets, 2u);
    EXPECT_EQ(stats.RxBytes, bytes);
    EXPECT_EQ(stats.Dropped, 0u);
    EXPECT_EQ(server->PacketsIn(), 2u);

    auto r = run.Stop();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(e->Status().State, State::kStopped);
  }
}

TEST_F(EngineServerTest, ReconnectsAfterTheServerHangsUpWithinTheBackoffBounds) {
  connectipserver::Options o;
  o.Later = {{.Delay = 100ms, .Send = {.Hangup = true}}};
  auto server = StartServer(std::move(o));
  ASSERT_TRUE(server);
  auto e = NewEngine(*server, client::Transport::H2);
  e->MinBackoff = 200ms;
  e->MaxBackoff = 800ms;
  Running run(*e);

  auto waiting =
      WaitStatus(*e, [](const engine::Status& s) { return s.State == State::kReconnecting; });
  ASSERT_TRUE(waiting);
  EXPECT_THAT(waiting->LastError, testing::StartsWith("session ended: "));
  EXPECT_EQ(waiting->Transport, "");
  // Each session was established, so every wait is drawn from the first
  // bound: half of MinBackoff to MinBackoff.
  const auto ahead = waiting->NextRetry - waiting->Since;
  EXPECT_LE(ahead, 200ms);
  EXPECT_GE(ahead, 100ms - 50ms);

  // The engine comes back on its own, on the same device, and hangs up again.
  for (int i = 0; i < 300 && server->Requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server->Requests().size(), 3u);
  auto back = WaitState(*e, State::kConnected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Device, "tun0");
  for (const auto& r : rec->Find("disconnected; reconnecting")) {
    const auto in = r.Find("in")->Duration();
    EXPECT_GE(in, 100ms);
    EXPECT_LE(in, 200ms);
  }
  run.Stop();
  auto lock = host->Lock();
  EXPECT_EQ(host->devices, 1);
}

TEST_F(EngineServerTest, FollowsAMovedNetworkToTheNewServer) {
  auto move = servers->StartMove();
  ASSERT_TRUE(move) << move.error().Message();
  auto& [old, target] = *move;
  auto e = NewEngine(*old, client::Transport::H2);
  Running run(*e);

  auto st = WaitState(*e, State::kConnected);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Server, target->Addr());
  EXPECT_EQ(st->MovedTo, target->URL());
  EXPECT_EQ(old->Requests().size(), 1u);
  ASSERT_EQ(target->Requests().size(), 1u);
  EXPECT_THAT(target->Requests()[0].Path, testing::StartsWith("/net/.well-known/masque/ip/"));
  run.Stop();
  EXPECT_EQ(e->Dialer.Server, target->URL());
}

TEST_F(EngineServerTest, StopsRefusedAfterThreeRefusals) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto e = NewEngine(*server, client::Transport::H2, "wrong");
  Running run(*e);

  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(client::kRefused));
  const auto st = e->Status();
  EXPECT_EQ(st.State, State::kRefused);
  EXPECT_THAT(st.LastError, testing::HasSubstr("(status 401)"));
  EXPECT_EQ(server->Requests().size(), 3u);
  auto lock = host->Lock();
  EXPECT_EQ(host->devices, 0);
}

}  // namespace
}  // namespace enginetest
