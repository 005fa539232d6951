#include "tls/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/dial.h"
#include "net/tcp.h"
#include "testca/testca.h"

namespace tls {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string ReadSome(net::Conn& c) {
  c.SetReadDeadline(net::Clock::now() + 10s);  // what is awaited comes at once
  std::vector<std::uint8_t> buf(100);
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf.begin(), buf.begin() + *n);
}

// A TLS server on the loopback that greets every client with "hi" and then
// echoes what it reads until the client goes away.
class Server {
 public:
  Server(const testca::Authority& ca, std::vector<std::string> alpn, bool v6 = false) {
    auto pair = ca.IssueLocalhost();
    EXPECT_TRUE(pair);
    auto creds = pair->ServerCredentials();
    EXPECT_TRUE(creds);
    config_.Creds = *creds;
    config_.NextProtos = std::move(alpn);
    config_.Tickets = *TicketKey::Generate();
    auto l =
        net::TCPListener::Listen(netip::AddrPort(*netip::Addr::Parse(v6 ? "::1" : "127.0.0.1"), 0));
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::jthread([this] { serve(); });
  }
  ~Server() { (void)listener_->Close(); }

  netip::AddrPort Addr() const { return listener_->Addr(); }
  // The ALPN protocol of the last connection, once its handshake is done.
  std::string lastALPN;

 private:
  void serve() {
    std::vector<std::jthread> conns;
    for (;;) {
      auto raw = listener_->Accept();
      if (!raw) return;
      conns.emplace_back([this, raw = std::move(*raw)]() mutable {
        auto c = Conn::Server(std::move(raw), config_);
        if (!c || !(*c)->Handshake()) return;
        (*c)->SetDeadline(net::Clock::now() + 10s);
        if (!(*c)->Write(Bytes("hi"))) return;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
          auto n = (*c)->Read(buf);
          if (!n || !(*c)->Write(std::span(buf.data(), *n))) return;
        }
      });
    }
  }

  Config config_;
  std::unique_ptr<net::TCPListener> listener_;
  std::jthread thread_;
};

base::Result<std::unique_ptr<Conn>> Dial(const netip::AddrPort& to, Config config) {
  auto raw = net::Dialer{}.DialTCP(base::Context::Background(), to);
  if (!raw) return base::Fail(raw.error());
  auto c = Conn::Client(std::move(*raw), config);
  if (!c) return c;
  (*c)->SetDeadline(net::Clock::now() + 10s);
  if (auto h = (*c)->Handshake(); !h) return base::Fail(h.error());
  return c;
}

class TLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testca::Authority::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_.emplace(std::move(*ca));
    roots_ = *ca_->Roots();
  }
  Config ClientConfig(std::string name, std::vector<std::string> alpn = {}) {
    return Config{.Creds = roots_, .ServerName = std::move(name), .NextProtos = std::move(alpn)};
  }
  std::optional<testca::Authority> ca_;
  std::shared_ptr<const Credentials> roots_;
};

TEST_F(TLS, HandshakeVerifiesNamesAndAddressesAndPicksTheServersALPN) {
  struct Case {
    std::string name;
    bool v6;
    std::vector<std::string> clientALPN, serverALPN;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {"localhost", false, {"h2", "http/1.1"}, {"http/1.1", "h2"}, "http/1.1"},
           {"127.0.0.1", false, {"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
           {"::1", true, {"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
           {"localhost", false, {"h2"}, {}, ""},
       }) {
    SCOPED_TRACE(tc.name + " " + tc.want);
    Server srv(*ca_, tc.serverALPN, tc.v6);
    auto c = Dial(srv.Addr(), ClientConfig(tc.name, tc.clientALPN));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->NegotiatedProtocol(), tc.want);
    EXPECT_EQ(ReadSome(**c), "hi");
    ASSERT_TRUE((*c)->Write(Bytes("echo me")));
    EXPECT_EQ(ReadSome(**c), "echo me");
  }
}

TEST_F(TLS, HandshakeFailsForAnUnknownRootOrAnotherName) {
  Server srv(*ca_, {});
  auto other = testca::Authority::New("another CA");
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::shared_ptr<const Credentials> roots;
  };
  for (const Case& tc : std::vector<Case>{
           {"localhost", *other->Roots()}, {"example.com", roots_}, {"192.0.2.1", roots_}}) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(srv.Addr(), Config{.Creds = tc.roots, .ServerName = tc.name});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind("tls handshake: certificate verification failed: ", 0), 0u)
        << c.error().Message();
  }
  // The system roots alone do not know the test CA either.
  auto c = Dial(srv.Addr(), Config{.ServerName = "localhost"});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("certificate verification failed"), std::string::npos);
}

TEST_F(TLS, SecondConnectionResumesFromTheCache) {
  Server srv(*ca_, {"h2"});
  Config cfg = ClientConfig("localhost", {"h2"});
  cfg.Cache = std::make_shared<SessionCache>(8);
  for (bool wantResumed : {false, true, true}) {
    auto c = Dial(srv.Addr(), cfg);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->DidResume(), wantResumed);
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");
    // Reading takes in the ticket the server sends after the handshake.
    EXPECT_EQ(ReadSome(**c), "hi");
  }
  EXPECT_EQ(cfg.Cache->Len(), 1u);

  // Without a cache nothing is resumed.
  auto c = Dial(srv.Addr(), ClientConfig("localhost"));
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->DidResume());
}

TEST_F(TLS, CloseSendsCloseNotifyAndEndsBlockedCalls) {
  Config serverCfg{.Creds = *ca_->IssueLocalhost()->ServerCredentials()};
  auto l = net::TCPListener::Listen(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(l);
  std::unique_ptr<Conn> server;
  std::jthread accept([&] {
    auto raw = (*l)->Accept();
    ASSERT_TRUE(raw);
    auto s = Conn::Server(std::move(*raw), serverCfg);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Handshake());
    server = std::move(*s);
  });
  auto c = Dial((*l)->Addr(), ClientConfig("localhost"));
  ASSERT_TRUE(c) << c.error().Message();
  accept.join();
  ASSERT_TRUE(server);

  // A read deadline can pass and the connection still works.
  (*c)->SetReadDeadline(net::Clock::now() + 20ms);
  EXPECT_EQ(ReadSome(**c), "error: i/o timeout");
  (*c)->SetReadDeadline(net::kNoDeadline);
  ASSERT_TRUE(server->Write(Bytes("after")));
  EXPECT_EQ(ReadSome(**c), "after");

  // Close from another thread ends a blocked read.
  std::jthread closer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE((*c)->Close());
  });
  EXPECT_EQ(ReadSome(**c), "error: " + net::kClosed.Message());
  closer.join();
  EXPECT_TRUE((*c)->Write(Bytes("x")).error().Is(net::kClosed));
  // The peer sees close_notify: a clean end of the stream.
  server->SetReadDeadline(net::Clock::now() + 5s);
  EXPECT_EQ(ReadSome(*server), "error: EOF");
}

}  // namespace
}  // namespace tls
