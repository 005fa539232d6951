/*
 * Takes the HTTP/2 request path from connection to session, once over real TLS and otherwise over
 * a bare pipe through requestH2Over. The server side is a scripted H2Peer on its own thread,
 * because the client's calls block until it answers. The tests cover an echoed packet, a server
 * that did not negotiate h2, a refusal and a context that runs out.
 */
#include "client/request_h2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "capsule_peer.h"
#include "h2_peer.h"
#include "net/pipe.h"
#include "testca/testca.h"
#include "tls/conn.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::H2Peer;

const tunnelRequest kRequest{"https://localhost/net", "localhost", "alice", "secret"};

// The server's part of a session: the tunnel's assignment, then one packet
// echoed, then the client's reset when it closes the session.
void serveOneEcho(H2Peer& p) {
  p.accept();
  Bytes assignment = testing::AddressAssign(testing::kAddrs);
  Bytes routes = testing::Routes(testing::kRoutes);
  // Both capsules travel in one DATA frame, so the client has to find the border between them
  // itself.
  assignment.insert(assignment.end(), routes.begin(), routes.end());
  ASSERT_TRUE(p.fr().WriteData(1, false, assignment));
  // Frames of other types that the client may send first are skipped until its packet arrives.
  const http2::Frame* f = &p.read();
  while (f->type != http2::FrameType::kData) f = &p.read();
  Bytes capsules(f->data.begin(), f->data.end());
  EXPECT_EQ(capsules, testing::Datagram(Bytes{0x45, 1, 2, 3}));
  ASSERT_TRUE(p.fr().WriteData(1, false, capsules));
  // This read waits for the session's Close. Any frame between the echo and the reset would fail
  // the check.
  f = &p.read();
  EXPECT_EQ(f->type, http2::FrameType::kRSTStream);
  EXPECT_EQ(f->errorCode, http2::kCancel);
}

// TLS over an in-memory pipe; the server end runs `serve` on its own thread.
class TLSPair {
 public:
  TLSPair(std::vector<std::string> serverALPN, std::function<void(H2Peer&)> serve) {
    auto ca = testca::Authority::New();
    EXPECT_TRUE(ca);
    auto pair = ca->IssueLocalhost();
    EXPECT_TRUE(pair);
    tls::Config server;
    server.Creds = *pair->ServerCredentials();
    server.NextProtos = std::move(serverALPN);
    tls::Config client;
    // The client trusts just this freshly made authority, and ServerName must match the
    // certificate it issued for localhost.
    client.Creds = *ca->Roots();
    client.ServerName = "localhost";
    client.NextProtos = {"h2", "http/1.1"};

    auto [a, b] = net::Pipe();
    auto s = tls::Conn::Server(std::move(b), server);
    EXPECT_TRUE(s);
    // serve is copied and the connection moved in, because the thread goes on running after the
    // constructor returns.
    thread_ = std::jthread([serve, s = std::move(*s)]() mutable {
      // The deadline lets the thread end even if the client stalls; otherwise joining it in the
      // destructor could hang.
      s->SetDeadline(net::Clock::now() + 10s);
      if (!s->Handshake()) return;
      H2Peer peer(std::move(s));
      // H2Peer::read throws after a failed read. An exception leaving the thread's function would
      // terminate the whole test program.
      try {
        serve(peer);
      } catch (const std::runtime_error&) {
        // a failed read, reported by the peer
      }
    });
    auto c = tls::Conn::Client(std::move(a), client);
    EXPECT_TRUE(c);
    conn = std::move(*c);
    // The server's half must already be running on the other thread, since a TLS handshake needs
    // both sides to take turns.
    auto hs = conn->Handshake();
    EXPECT_TRUE(hs) << hs.error().Message();
  }

  std::unique_ptr<tls::Conn> conn;

 private:
  std::jthread thread_;
};

TEST(RequestH2, SessionOverTLS) {
  TLSPair tls({"h2"}, serveOneEcho);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto s = requestH2(ctx, kRequest, std::move(tls.conn));
  // Cancelling before the session is used checks that the context governs the opening and not the
  // session's life.
  cancel();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Transport(), Transport::H2);
  Config cfg = (*s)->Config();
  ASSERT_EQ(cfg.Addresses.size(), 1u);
  EXPECT_EQ(cfg.Addresses[0], testing::P("10.0.0.7/32"));

  auto reply = (*s)->WritePacket(Bytes{0x45, 1, 2, 3});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(reply->empty());
  Bytes buf(100);
  auto n = (*s)->ReadPacket(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{0x45, 1, 2, 3}));
  // Close sends the reset that serveOneEcho is waiting for, which lets the server thread finish.
  EXPECT_TRUE((*s)->Close());
}

TEST(RequestH2, RefusesAServerWithoutH2) {
  // The client offers h2 and http/1.1 and the server has just the latter, so the TLS handshake
  // succeeds and the refusal comes from looking at the negotiated protocol.
  TLSPair tls({"http/1.1"}, [](H2Peer&) {});
  auto s = requestH2(base::Context(), kRequest, std::move(tls.conn));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the server does not speak HTTP/2 (ALPN \"http/1.1\")");
}

TEST(RequestH2, RefusalClosesTheConnection) {
  auto [a, b] = net::Pipe();
  H2Peer peer(std::move(b));
  std::jthread server([&] {
    peer.expectStart();
    peer.allowConnect();
    peer.expectSettingsAck();
    peer.expectRequest();
    peer.respond({{":status", "401"}}, true);
  });
  auto s = requestH2Over(base::Context(), kRequest, std::move(a));
  // The peer is used by the server thread until here; joining first leaves it to this thread for
  // the read below.
  server.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kRefused)) << s.error().Message();
  // End of stream must be the very next thing: after a response with END_STREAM the client closes
  // without sending a reset.
  auto f = peer.fr().ReadFrame();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(net::kEOF)) << f.error().Message();
}

TEST(RequestH2, EndingTheContextAbortsTheHandshake) {
  auto [a, b] = net::Pipe();
  H2Peer peer(std::move(b));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  // The server reads the client's start and then says nothing.
  std::jthread server([&] { peer.expectStart(); });
  auto s = requestH2Over(ctx, kRequest, std::move(a));
  cancel();
  ASSERT_FALSE(s);
  // The peer is still open at this point, so the error can come only from the 200ms context, seen
  // as a timeout on the connection.
  EXPECT_TRUE(s.error().Is(net::kTimeout)) << s.error().Message();
}

}  // namespace
}  // namespace client
