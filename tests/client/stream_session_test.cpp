/*
 * Runs a session over an in-memory pipe, with a scripted peer at the other end sending raw
 * capsules. The peer's addresses and routes make the session ready; after that, datagrams come out
 * of ReadPacket and changed settings come out as updates. Capsules are handled in the order sent,
 * so reading a datagram proves that everything sent before it was applied. Failures, closing and
 * the final handover to the caller are covered too.
 */
#include "client/stream_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "client/capsule_peer.h"
#include "net/pipe.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using namespace client::testing;

// Joins a session and a peer through the two ends of one pipe. The raw clientConn pointer stays
// valid after the move because the session then owns that same object.
struct Fixture {
  Fixture() {
    auto [c, s] = net::Pipe();
    clientConn = c.get();
    // Made while c still owns the connection: the next line moves c away, and dereferencing it
    // afterwards would be a null access.
    auto br = std::make_unique<net::BufReader>(*c);
    session = std::make_shared<streamSession>(Transport::H2, std::move(c), std::move(br));
    peer = std::make_unique<Peer>(std::move(s));
  }
  // Sends the two things readiness waits for. Anything a test sent earlier is handled first.
  void MakeReady() {
    peer->Send(AddressAssign(kAddrs));
    peer->Send(Routes(kRoutes));
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    ASSERT_TRUE(session->waitReady(ctx));
    cancel();
  }

  net::Conn* clientConn;
  std::shared_ptr<streamSession> session;
  std::unique_ptr<Peer> peer;
};

TEST(StreamSession, DropsEarlyPacketsIgnoresOtherCapsulesAndDeliversPackets) {
  Fixture f;
  f.peer->Send(Datagram({0xee}));  // before readiness: dropped
  f.peer->Send(AddressAssign(kAddrs));
  f.peer->Send(Capsule(capsule::kDatagram, {0x01, 0xdd}));  // Context ID 1
  f.peer->Send(Capsule(capsule::kDatagram, {}));            // no Context ID at all
  f.peer->Send(Capsule(capsule::kAddressRequest, {0, 4, 10, 0, 0, 1, 32}));
  f.peer->Send(Capsule(0x1234, {1, 2, 3}));
  f.peer->Send(Routes(kRoutes));
  f.peer->Send(Datagram({0x45, 1, 2, 3}));
  f.peer->Send(Capsule(capsule::kDatagram, {0x01, 0xdd}));
  f.peer->Send(Datagram({0x45, 4, 5, 6, 7, 8}));
  f.peer->Send(Datagram({}));
  f.MakeReady();
  EXPECT_EQ(f.session->Config().Addresses, std::vector{P("10.0.0.7/32")});
  EXPECT_EQ(f.session->Transport(), Transport::H2);

  Bytes buf(16);
  // The first packet read is the one sent after the routes: the early 0xee and the capsules with
  // another Context ID or none were skipped without an error.
  ASSERT_EQ(*f.session->ReadPacket(buf), 4u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{0x45, 1, 2, 3}));
  Bytes small(3);
  // The rest of a cut packet is lost: the next read returns the following packet, not the bytes 6,
  // 7, 8.
  ASSERT_EQ(*f.session->ReadPacket(small), 3u);  // cut to the buffer
  EXPECT_EQ(small, (Bytes{0x45, 4, 5}));
  EXPECT_EQ(*f.session->ReadPacket(buf), 0u);  // an empty packet is still a packet
}

TEST(StreamSession, WritesPacketsAsDatagramCapsules) {
  Fixture f;
  f.MakeReady();
  Bytes packet(1280, 0x60);
  auto reply = f.session->WritePacket(packet);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->empty());
  packet[0] = 0;  // the session copied it already
  auto c = f.peer->Next();
  EXPECT_EQ(c.type, capsule::kDatagram);
  // One byte of Context ID, which is 0, in front of the 1280 packet bytes.
  ASSERT_EQ(c.value.size(), 1281u);
  EXPECT_EQ(c.value[0], 0);
  EXPECT_EQ(c.value[1], 0x60);
}

TEST(StreamSession, UpdatesAfterReadiness) {
  Fixture f;
  capsule::DNSAssignment early;
  early.SearchDomains = {"early.example"};
  f.peer->Send(DNSAssign({early}));
  f.MakeReady();
  EXPECT_EQ(f.session->Config().DNS, std::vector{early});
  auto updates = f.session->Updates();
  // DNS that arrived before readiness is part of the first configuration and makes no update.
  EXPECT_FALSE(updates.TryTake());

  capsule::DNSAssignment late;
  late.SearchDomains = {"late.example"};
  f.peer->Send(DNSAssign({late}));
  f.peer->Send(AddressAssign({{1, P("10.0.0.8/32")}}));
  f.peer->Send(Datagram({0x45}));
  Bytes buf(8);
  ASSERT_TRUE(f.session->ReadPacket(buf));  // the reader applied both capsules on the way
  auto u = updates.TryTake();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DNS, std::vector{late});
  EXPECT_EQ(u->Addresses, std::vector{P("10.0.0.8/32")});
  // The two capsules became a single update holding the latest state, so nothing is left to take.
  EXPECT_FALSE(updates.TryTake());
}

// Only the first case needs the deadline; the others fail on what they receive. In "malformed" the
// version byte is 5, neither 4 nor 6. In "too large" the four length bytes 80 01 00 41 give
// 0x10041 = 65601, and the capsule is rejected on its header alone, as no value follows.
TEST(StreamSession, WaitReadyFailures) {
  struct Case {
    const char* name;
    Bytes send;
    base::Error want;
    std::string message;
  } cases[] = {
      {"routes only", Routes(kRoutes), base::kDeadlineExceeded,
       "waiting for addresses and routes: context deadline exceeded"},
      {"malformed", Capsule(capsule::kAddressAssign, {0, 5, 1, 2, 3, 4, 32}), capsule::kMalformed,
       "waiting for addresses and routes: capsule: malformed: address: IP version"},
      {"too large", Bytes{0x03, 0x80, 0x01, 0x00, 0x41}, capsule::kTooLarge,
       "waiting for addresses and routes: capsule: too large: type 0x3, 65601 bytes"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.peer->Send(c.send);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
    auto r = f.session->waitReady(ctx);
    cancel();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

TEST(StreamSession, ErrorsAfterReadinessComeOutOfReadPacket) {
  Fixture f;
  f.MakeReady();
  f.peer->Send(Capsule(capsule::kRouteAdvertisement, {4, 10, 0, 0, 9, 10, 0, 0, 1, 0}));
  Bytes buf(8);
  auto r = f.session->ReadPacket(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(capsule::kMalformed));
  EXPECT_EQ(r.error().Message(), "capsule: malformed: range 10.0.0.9-10.0.0.1");

  Fixture g;
  g.MakeReady();
  // The header promises 16 bytes of value and only two follow.
  g.peer->Send(Bytes{0x00, 0x10, 0x00, 0x45});  // the server goes away mid-capsule
  ASSERT_TRUE(g.peer->Conn().Close());
  EXPECT_TRUE(g.session->ReadPacket(buf).error().Is(net::kUnexpectedEOF));
}

TEST(StreamSession, CloseEndsReadsAndWrites) {
  Fixture f;
  f.MakeReady();
  // The pause gives the main thread time to block in ReadPacket first.
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(f.session->Close());
  });
  Bytes buf(8);
  EXPECT_FALSE(f.session->ReadPacket(buf));  // unblocked by Close
  closer.join();
  EXPECT_TRUE(f.session->WritePacket(Bytes{0x45}).error().Is(net::kClosed));
  EXPECT_TRUE(f.session->Close());
  EXPECT_TRUE(f.peer->SeesEnd());
}

// The function passed to finish reports whether the abort action was stopped before it ran. True
// hands out the session; false closes it and returns the context's error.
TEST(StreamSession, FinishHandsOutTheSessionOnlyWhileTheContextRuns) {
  {
    Fixture f;
    f.peer->Send(AddressAssign(kAddrs));
    f.peer->Send(Routes(kRoutes));
    // A write deadline that has already passed would fail each later write unless finish clears
    // it.
    f.clientConn->SetWriteDeadline(net::Clock::now());  // left by the request's abort action
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    auto s = f.session->finish(
        ctx, [] { return true; }, *f.clientConn);
    cancel();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->get(), f.session.get());
    EXPECT_TRUE((*s)->WritePacket(Bytes{0x45}));  // the deadline was cleared
    EXPECT_EQ(f.peer->Next().type, capsule::kDatagram);
  }
  {
    Fixture f;
    f.peer->Send(AddressAssign(kAddrs));
    f.peer->Send(Routes(kRoutes));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The abort action already ran: the context ended as the session became ready.
    auto s = f.session->finish(
        ctx,
        [&, &cancel = cancel] {
          cancel();
          return false;
        },
        *f.clientConn);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(base::kCanceled));
    EXPECT_TRUE(f.peer->SeesEnd());  // the session was closed
  }
}

}  // namespace
}  // namespace client
