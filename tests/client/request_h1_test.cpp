/*
 * Covers the request data shared by the transports, the choice between a refusal and a move, and
 * the HTTP/1.1 upgrade from request bytes to a working session. The upgrade tests build an
 * Exchange, which runs a server script on a second thread while requestH1 runs on the test's own.
 * Its constructor returns after both are finished, so a test can then inspect the result and
 * whatever the script recorded without locking.
 */
#include "client/request_h1.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "client/capsule_peer.h"
#include "client/request.h"
#include "net/pipe.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using namespace client::testing;

TEST(TunnelRequest, PathAndAuthorization) {
  struct Case {
    const char* server;
    const char* path;
  } paths[] = {
      {"https://vpn.example/net", "/net/.well-known/masque/ip/*/*/"},
      {"https://vpn.example/net/", "/net/.well-known/masque/ip/*/*/"},
      {"https://vpn.example", "/.well-known/masque/ip/*/*/"},
      {"https://vpn.example/", "/.well-known/masque/ip/*/*/"},
  };
  // A trailing slash on the server URL makes no difference, and a URL without a path yields one
  // that starts at the root.
  for (const auto& c : paths) EXPECT_EQ(tunnelRequest{.server = c.server}.path(), c.path);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ((tunnelRequest{.client = "alice", .password = "s3cret"}.authorization()),
            "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ((tunnelRequest{.client = "alice"}.authorization()), "Basic YWxpY2U6");
}

TEST(Refused, MovedOnlyForAUsable308) {
  auto moved = refused(308, "https://new.example/net");
  ASSERT_NE(moved.As<MovedError>(), nullptr);
  EXPECT_EQ(moved.As<MovedError>()->URL, "https://new.example/net");
  EXPECT_EQ(moved.Message(), "the network moved to https://new.example/net");
  EXPECT_FALSE(moved.Is(kRefused));

  // A move needs status 308 together with an https URL of at most one path segment, going by these
  // cases. 301 and 302 stay refusals even with a good URL, and "/a/b" is one segment too many.
  struct Case {
    int status;
    const char* moved;
  } cases[] = {{308, ""},
               {308, "http://new.example"},
               {308, "https://new.example/a/b"},
               {301, "https://new.example"},
               {302, "https://new.example"},
               {401, ""}};
  for (const auto& c : cases) {
    auto e = refused(c.status, c.moved);
    EXPECT_TRUE(e.Is(kRefused)) << c.status << " " << c.moved;
    EXPECT_EQ(e.As<MovedError>(), nullptr);
    EXPECT_EQ(e.Message(), kRefused.Message() + " (status " + std::to_string(c.status) + ")");
  }
}

// A client running requestH1 against a scripted server on a pipe.
struct Exchange {
  // Runs the complete exchange. The script comes by value and the thread refers to it, which works
  // because the thread is joined before the constructor ends.
  explicit Exchange(std::function<void(Peer&)> server, std::chrono::milliseconds timeout = 5s,
                    tunnelRequest req = {.server = "https://vpn.example:8443/net",
                                         .host = "vpn.example:8443",
                                         .client = "alice",
                                         .password = "s3cret"}) {
    auto [c, s] = net::Pipe();
    // The thread owns the server's end. When the script returns, the Peer goes out of scope, and
    // what the script sent is all that the client will get.
    std::jthread serverTask([&server, s = std::move(s)]() mutable {
      Peer p(std::move(s));
      server(p);
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context(), timeout);
    result = requestH1(ctx, req, std::move(c));
    // The context ends here, before any test uses the session, so a session that has been returned
    // must not depend on it.
    cancel();
  }
  base::Result<std::shared_ptr<Session>> result;
};

// Compared byte for byte, so the order of the header lines and the spelling of their names matter.
// The Host line keeps the port.
const std::string kRequest =
    "GET /net/.well-known/masque/ip/*/*/ HTTP/1.1\r\n"
    "Host: vpn.example:8443\r\n"
    "Connection: Upgrade\r\n"
    "Upgrade: connect-ip\r\n"
    "Capsule-Protocol: ?1\r\n"
    "Authorization: Basic YWxpY2U6czNjcmV0\r\n"
    "\r\n";

std::string Join(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(RequestH1, UpgradesAndCarriesPacketsBothWays) {
  std::string request;
  Exchange x([&](Peer& p) {
    // Writing request from the server thread is fine, as the test reads it after the constructor
    // has joined that thread.
    request = p.ReadHeader();
    // The first capsules arrive in the same write as the header.
    p.Send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: CONNECT-IP\r\n"
        "Connection: Upgrade\r\nCapsule-Protocol: ?1\r\n\r\n" +
        Join(AddressAssign(kAddrs)) + Join(Routes(kRoutes)) + Join(Datagram({0x45, 9})));
  });
  // Success means that the capsules behind the header were not lost with the parser's buffer:
  // without the addresses and routes among them the request would have gone on waiting. The
  // upgrade token also matches in capitals.
  ASSERT_TRUE(x.result) << x.result.error().Message();
  EXPECT_EQ(request, kRequest);
  std::shared_ptr<Session> s = *x.result;
  EXPECT_EQ(s->Transport(), Transport::H1);
  EXPECT_EQ(s->Config().Routes, kRoutes);
  Bytes buf(64);
  // The capsule framing is gone: the two bytes given to Datagram come back as a packet of two.
  ASSERT_EQ(*s->ReadPacket(buf), 2u);
  EXPECT_EQ(buf[1], 9);
  EXPECT_TRUE(s->Close());
}

TEST(RequestH1, RequestBytesWithoutNetworkOrPassword) {
  std::string request;
  // The URL has no network, so the path begins at the root, and an IPv6 host keeps its brackets in
  // the Host line.
  Exchange x(
      [&](Peer& p) {
        request = p.ReadHeader();
        p.Send("HTTP/1.1 401 Unauthorized\r\n\r\n");
      },
      5s, {.server = "https://[2001:db8::1]/", .host = "[2001:db8::1]", .client = "bob"});
  EXPECT_EQ(request,
            "GET /.well-known/masque/ip/*/*/ HTTP/1.1\r\nHost: [2001:db8::1]\r\n"
            "Connection: Upgrade\r\nUpgrade: connect-ip\r\nCapsule-Protocol: ?1\r\n"
            "Authorization: Basic Ym9iOg==\r\n\r\n");
  ASSERT_FALSE(x.result);
  EXPECT_TRUE(x.result.error().Is(kRefused));
  EXPECT_EQ(x.result.error().Message(), kRefused.Message() + " (status 401)");
}

TEST(RequestH1, ResponsesThatDoNotOpenTheTunnel) {
  // A 101 opens the tunnel only with both Upgrade: connect-ip and Capsule-Protocol: ?1; failing
  // that, the error lists the received header sorted by name. Other statuses become a refusal or a
  // move, even 200 with the right capsule header, and "HTTP/1.1 10" is a line cut short by the end
  // of the connection.
  struct Case {
    std::string response;
    std::string message;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: connect-ip\r\nCapsule-Protocol: ?0\r\n\r\n",
       "unexpected upgrade response: map[Capsule-Protocol:[?0] Upgrade:[connect-ip]]"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: connect-ip\r\n\r\n",
       "unexpected upgrade response: map[Upgrade:[connect-ip]]"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nCapsule-Protocol: ?1\r\n\r\n",
       "unexpected upgrade response: map[Capsule-Protocol:[?1] Upgrade:[websocket]]"},
      {"HTTP/1.1 200 OK\r\nCapsule-Protocol: ?1\r\n\r\n", kRefused.Message() + " (status 200)"},
      {"HTTP/1.1 308 Permanent Redirect\r\nConnect-IP-Moved: https://new.example/net\r\n\r\n",
       "the network moved to https://new.example/net"},
      {"HTTP/1.1 308 Permanent Redirect\r\n\r\n", kRefused.Message() + " (status 308)"},
      {"HTTP/1.1 302 Found\r\nConnect-Ip-Moved: https://new.example\r\n\r\n",
       kRefused.Message() + " (status 302)"},
      {"HTTP/1.1 10", "unexpected EOF"},
      {"HTTP/1.1 OK\r\n\r\n", "malformed HTTP status code \"OK\""},
  };
  for (const auto& c : cases) {
    Exchange x([&](Peer& p) {
      p.ReadHeader();
      p.Send(c.response);
    });
    ASSERT_FALSE(x.result) << c.response;
    EXPECT_EQ(x.result.error().Message(), c.message) << c.response;
  }
}

TEST(RequestH1, ClosesTheConnectionOnRefusal) {
  bool sawEnd = false;
  Exchange x([&](Peer& p) {
    p.ReadHeader();
    p.Send("HTTP/1.1 403 Forbidden\r\n\r\n");
    // The script stays here until the client hangs up, so the end it sees comes from the client's
    // side.
    sawEnd = p.SeesEnd();
  });
  EXPECT_TRUE(x.result.error().Is(kRefused));
  EXPECT_TRUE(sawEnd);
}

TEST(RequestH1, ReadinessWaitEndsWithTheContext) {
  bool sawEnd = false;
  // Routes arrive but no addresses, so the session never becomes ready and the 200ms deadline
  // decides. The upgrade had already succeeded, yet the connection must still be closed.
  Exchange x(
      [&](Peer& p) {
        p.ReadHeader();
        p.Send(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: connect-ip\r\n"
            "Capsule-Protocol: ?1\r\n\r\n" +
            Join(Routes(kRoutes)));
        sawEnd = p.SeesEnd();
      },
      200ms);
  ASSERT_FALSE(x.result);
  EXPECT_TRUE(x.result.error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(x.result.error().Message(),
            "waiting for addresses and routes: context deadline exceeded");
  EXPECT_TRUE(sawEnd);
}

TEST(RequestH1, ContextEndingAbortsAWaitForTheResponse) {
  Exchange x(
      [&](Peer& p) {
        p.ReadHeader();
        p.SeesEnd();  // never answers
      },
      100ms);
  ASSERT_FALSE(x.result);
  // While the response is awaited, the context's end shows up as a timeout of the connection. Once
  // the upgrade is through, as in the test above, it is reported as kDeadlineExceeded.
  EXPECT_TRUE(x.result.error().Is(net::kTimeout)) << x.result.error().Message();
}

}  // namespace
}  // namespace client
