/*
 * Tests the two TLS steps of Dialer on their own: tlsConfig, which derives the settings for a
 * host, and connectTLS, which opens the connection and runs the handshake. The fixture starts a
 * test server and gives the dialer its address and TLS settings; tests then change single fields
 * of the dialer before connecting. Failures are expected to keep their original cause.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/dialer.h"
#include "support/testserver.h"

namespace client {
namespace {

using namespace std::chrono_literals;

TEST(DialerTLSConfig, NameALPNAndCaches) {
  Dialer d;
  struct Case {
    std::string host, want;
  };
  // The port and the brackets of an IPv6 literal are removed: "[2001:db8::1]:443" becomes
  // "2001:db8::1".
  for (const Case& tc : std::vector<Case>{{"example.com", "example.com"},
                                          {"example.com:8443", "example.com"},
                                          {"[2001:db8::1]:443", "2001:db8::1"},
                                          {"192.0.2.1:443", "192.0.2.1"}}) {
    EXPECT_EQ(d.tlsConfig(tc.host, false, {"h2"}).ServerName, tc.want) << tc.host;
  }
  tls::Config tcp = d.tlsConfig("a.example", false, {"h2", "http/1.1"});
  EXPECT_EQ(tcp.NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE(tcp.Cache);
  // Host and ALPN list differ here but the cache is the same object, so sessions survive from one
  // call to the next.
  EXPECT_EQ(d.tlsConfig("b.example", false, {}).Cache, tcp.Cache);  // one cache per kind
  auto quic = d.tlsConfig("a.example", true, {"h3"}).Cache;
  ASSERT_TRUE(quic);
  EXPECT_NE(quic, tcp.Cache);

  // The base settings keep their own name and cache; the ALPN list is replaced.
  auto own = std::make_shared<tls::SessionCache>(1);
  d.TLSConfig = tls::Config{.ServerName = "fixed.example", .NextProtos = {"x"}, .Cache = own};
  tls::Config c = d.tlsConfig("a.example", false, {"http/1.1"});
  EXPECT_EQ(c.ServerName, "fixed.example");
  EXPECT_EQ(c.NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(c.Cache, own);
  EXPECT_EQ(d.TLSConfig->NextProtos, std::vector<std::string>{"x"});  // never changed
}

class DialerTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto servers = testserver::Servers::New();
    ASSERT_TRUE(servers) << servers.error().Message();
    auto s = servers->Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Connections go to this address; the host passed to connectTLS supplies the name, and its
    // port 443 is not dialed.
    dialer_.Addr = server_->Addr();
    dialer_.TLSConfig = servers->TLS();
  }
  std::unique_ptr<connectipserver::Server> server_;
  Dialer dialer_;
};

TEST_F(DialerTLS, ConnectsWithControlALPNAndResumption) {
  std::vector<std::string> seen;
  dialer_.Control = [&](std::string_view network, const netip::AddrPort& a,
                        net::RawSocket) -> base::Result<void> {
    seen.push_back(std::string(network) + " " + a.String());
    return base::Ok();
  };
  // The order matters: the first round has no session to offer and stores the ticket that the
  // second one resumes with.
  for (bool resumed : {false, true}) {
    auto c = dialer_.connectTLS(base::Context::Background(), "localhost:443", {"http/1.1", "h2"});
    ASSERT_TRUE(c) << c.error().Message();
    // The client lists http/1.1 first, yet h2 is chosen.
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");  // the server's preference
    EXPECT_EQ((*c)->DidResume(), resumed);
    // Reading takes in the session ticket: the server reads a connection
    // preface's worth of junk and hangs up.
    const std::string junk(32, 'x');
    ASSERT_TRUE(
        (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())));
    std::vector<std::uint8_t> buf(512);
    (*c)->SetReadDeadline(net::Clock::now() + 5s);
    // Reads until the server hangs up or the 5 s deadline passes.
    while ((*c)->Read(buf)) {
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>(2, "tcp4 " + server_->Addr().String()));
}

TEST_F(DialerTLS, HandshakeFailuresComeBackAsTheyAre) {
  // The system roots do not know the test CA.
  dialer_.TLSConfig.reset();
  auto c = dialer_.connectTLS(base::Context::Background(), "localhost", {"h2"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("tls handshake: certificate verification failed: ", 0), 0u)
      << c.error().Message();
}

TEST_F(DialerTLS, TheContextEndsTheDial) {
  // A listener that never speaks TLS keeps the handshake waiting.
  auto silent = net::TCPListener::Listen(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  ASSERT_TRUE(silent);
  // The system completes the TCP connection without an accept, so the dial hangs in the handshake
  // until the 100 ms are over.
  dialer_.Addr = (*silent)->Addr();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto c = dialer_.connectTLS(ctx, "localhost", {"h2"});
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kDeadlineExceeded)) << c.error().Message();

  auto [done, cancelDone] = base::WithCancel(base::Context::Background());
  // Canceled before the dial starts, which must be reported as a cancellation and not as a
  // deadline.
  cancelDone();
  c = dialer_.connectTLS(done, "localhost", {"h2"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kCanceled)) << c.error().Message();
}

}  // namespace
}  // namespace client
