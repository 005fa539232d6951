/*
 * Drives an HTTP/2 client connection against a scripted peer over an in-memory pipe, from the
 * extended CONNECT handshake through data transfer to closing. The client's blocking calls run on
 * another thread wherever the test thread has to play the server meanwhile. Frames from the server
 * take effect when the client reads, in its handshake or in Read, so tests that change windows
 * keep a reader going. Waiting for the SETTINGS acknowledgement is how a test knows that new
 * settings are in force before it goes on.
 */
#include "client/h2conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "client/session.h"
#include "h2_peer.h"
#include "http2/framer.h"
#include "http2/hpack.h"
#include "net/bufreader.h"
#include "net/pipe.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using http2::Frame;
using http2::FrameType;
using http2::HeaderField;
using http2::Setting;
using http2::SettingID;
using Bytes = std::vector<std::uint8_t>;
using Peer = testing::H2Peer;

constexpr std::string_view kPath = "/net/.well-known/masque/ip/*/*/";
// The server URL ends in a slash, yet kPath has a single slash after "net": the path is joined
// without doubling it.
const tunnelRequest kRequest{"https://vpn.example:8443/net/", "vpn.example:8443", "alice", "pw"};

// Holds both ends of one connection. The pipe buffers 1 MiB in each direction, so the frames a
// test writes fit without the other side reading at the same time.
struct Fixture {
  Fixture() {
    auto [a, b] = net::Pipe(1 << 20);
    client = std::make_unique<h2Conn>(std::move(a));
    peer = std::make_unique<Peer>(std::move(b));
  }
  // Runs on its own thread because the handshake blocks until a final response, which the test
  // thread has yet to send. The task uses this, so the Fixture must stay in place until the future
  // is done.
  std::future<base::Result<int>> handshake() {
    return std::async(std::launch::async, [this] { return client->handshake(kRequest); });
  }
  std::unique_ptr<h2Conn> client;
  std::unique_ptr<Peer> peer;
};

TEST(H2Conn, HandshakeSendsTheExtendedConnectRequest) {
  Fixture t;
  auto result = t.handshake();
  t.peer->expectStart();
  const std::array<std::uint8_t, 8> ping = {1, 2, 3, 4, 5, 6, 7, 8};
  // PING and GOAWAY go out ahead of the server's SETTINGS, so the client has to cope with them
  // while it still waits to learn whether extended CONNECT is allowed.
  ASSERT_TRUE(t.peer->fr().WritePing(false, ping));
  ASSERT_TRUE(t.peer->fr().WriteGoAway(1, http2::kNoError));  // graceful: stream 1 still served
  t.peer->settings(
      {{SettingID::kMaxConcurrentStreams, 100}, {SettingID::kEnableConnectProtocol, 1}});
  // Answers come in the order of the frames that caused them: the PING acknowledgement first, then
  // the one for SETTINGS, and the request last.
  const Frame& pong = t.peer->read();
  EXPECT_EQ(pong.type, FrameType::kPing);
  EXPECT_TRUE(pong.Has(http2::kFlagAck));
  EXPECT_EQ(Bytes(pong.data.begin(), pong.data.end()), Bytes(ping.begin(), ping.end()));
  t.peer->expectSettingsAck();

  std::vector<HeaderField> req = t.peer->expectRequest();
  std::vector<std::pair<std::string, std::string>> got;
  for (const HeaderField& f : req) got.emplace_back(f.name, f.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {":method", "CONNECT"},
      {":protocol", "connect-ip"},
      {":scheme", "https"},
      {":path", std::string(kPath)},
      {":authority", "vpn.example:8443"},
      {"capsule-protocol", "?1"},
      {"authorization", "Basic YWxpY2U6cHc="},
  };
  // Comparing whole vectors checks the order too: HTTP/2 requires the pseudo-header fields to come
  // before the regular ones.
  EXPECT_EQ(got, want);

  // A handshake that took the first response would return 100. Interim 1xx responses are passed
  // over, and so is the 200 on stream 3. The peer encodes these blocks with one HPACK encoder,
  // whose state is shared by the whole connection, so even the ignored block must be decoded to
  // keep later ones readable.
  t.peer->respond({{":status", "100"}});
  t.peer->respond({{":status", "200"}}, false, 3);  // another stream: not ours
  t.peer->respond({{":status", "103"}, {"link", "</x>"}});
  t.peer->respond({{":status", "200"}, {"capsule-protocol", "?1"}});
  auto status = result.get();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 200);
}

TEST(H2Conn, ARequestLargerThanOneFrameGoesOnInContinuations) {
  // The server announced no larger frames, so its reader takes at most
  // 16384 bytes a frame; the credentials alone are longer.
  const std::string password(30000, 'p');
  const tunnelRequest req{kRequest.server, kRequest.host, kRequest.client, password};
  Fixture t;
  auto result = std::async(std::launch::async, [&] { return t.client->handshake(req); });
  t.peer->expectStart();
  t.peer->allowConnect();
  t.peer->expectSettingsAck();
  std::vector<HeaderField> fields = t.peer->expectRequest();
  ASSERT_FALSE(fields.empty());
  // The long field is the last one, so finding it whole shows that the header block was put
  // together again up to its end.
  EXPECT_EQ(fields.back().name, "authorization");
  EXPECT_EQ(fields.back().value, req.authorization());
  t.peer->respond({{":status", "200"}, {"capsule-protocol", "?1"}});
  auto status = result.get();
  ASSERT_TRUE(status) << status.error().Message();
}

TEST(H2Conn, HandshakeFailures) {
  // Each script starts after the client's opening frames and ends the handshake without a usable
  // response. The message is compared in full.
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    std::string message;
  } cases[] = {
      {"no extended CONNECT",
       [](Peer& p) {
         // This SETTINGS frame is valid but does not mention extended CONNECT. Absence counts as
         // off, just like the explicit 0 in the next case.
         p.settings({{SettingID::kMaxFrameSize, 20000}});
       },
       "the server does not support extended CONNECT over HTTP/2"},
      {"extended CONNECT off",
       [](Peer& p) {
         p.settings({{SettingID::kEnableConnectProtocol, 0}});
       },
       "the server does not support extended CONNECT over HTTP/2"},
      {"GOAWAY with an error before SETTINGS",
       [](Peer& p) { ASSERT_TRUE(p.fr().WriteGoAway(1, http2::kEnhanceYourCalm)); },
       "GOAWAY: ENHANCE_YOUR_CALM"},
      {"GOAWAY for stream 0",
       [](Peer& p) {
         p.allowConnect();
         p.expectSettingsAck();
         p.expectRequest();
         // The last stream ID 0 says that stream 1 was not processed, so even NO_ERROR ends the
         // handshake. With last stream ID 1, as in the request test above, the client goes on
         // waiting.
         ASSERT_TRUE(p.fr().WriteGoAway(0, http2::kNoError));
       },
       "GOAWAY: NO_ERROR"},
      {"RST_STREAM",
       [](Peer& p) {
         p.allowConnect();
         p.expectSettingsAck();
         p.expectRequest();
         ASSERT_TRUE(p.fr().WriteRSTStream(1, http2::kRefusedStream));
       },
       "stream reset: REFUSED_STREAM"},
      {"non-numeric status",
       [](Peer& p) {
         p.allowConnect();
         p.expectSettingsAck();
         p.expectRequest();
         p.respond({{":status", "2xx"}});
       },
       "bad :status \"2xx\""},
      {"no status",
       [](Peer& p) {
         p.allowConnect();
         p.expectSettingsAck();
         p.expectRequest();
         p.respond({{"capsule-protocol", "?1"}});
       },
       "bad :status \"\""},
      {"cut inside a frame",
       [](Peer& p) {
         p.allowConnect();
         p.expectSettingsAck();
         p.expectRequest();
         // A 9-byte frame header announcing 10 bytes of HEADERS on stream 1, followed by just one
         // of them. It is written to the connection directly because the framer writes whole
         // frames.
         const std::uint8_t partial[] = {0, 0, 10, 1, 4, 0, 0, 0, 1, 0x88};
         ASSERT_TRUE(p.conn().Write(partial));
         ASSERT_TRUE(p.conn().Close());
       },
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture t;
    auto result = t.handshake();
    t.peer->expectStart();
    c.script(*t.peer);
    auto status = result.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.message);
  }
}

TEST(H2Conn, HandshakeRefusals) {
  // Here a well-formed response arrives but opens no tunnel. A 200 counts as success only with
  // capsule-protocol ?1 and a stream left open; otherwise it is reported as a refusal with status
  // 200.
  struct Case {
    const char* name;
    std::vector<HeaderField> response;
    bool endStream;
    int status;         // refusal with this status, or
    std::string moved;  // a move to this URL
  } cases[] = {
      {"404", {{":status", "404"}, {"capsule-protocol", "?1"}}, false, 404, ""},
      {"401", {{":status", "401"}}, true, 401, ""},
      {"308 moved",
       {{":status", "308"}, {"connect-ip-moved", "https://other.example/net"}},
       true,
       0,
       "https://other.example/net"},
      {"308 without URL", {{":status", "308"}}, true, 308, ""},
      {"200 with END_STREAM", {{":status", "200"}, {"capsule-protocol", "?1"}}, true, 200, ""},
      {"200 without capsule-protocol", {{":status", "200"}}, false, 200, ""},
      {"200 with capsule-protocol ?0",
       {{":status", "200"}, {"capsule-protocol", "?0"}},
       false,
       200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture t;
    auto result = t.handshake();
    t.peer->expectStart();
    t.peer->allowConnect();
    t.peer->expectSettingsAck();
    t.peer->expectRequest();
    t.peer->respond(c.response, c.endStream);
    auto status = result.get();
    ASSERT_FALSE(status);
    // The two outcomes exclude each other: a move is a MovedError carrying the URL, while a
    // refusal is kRefused and must not convert to MovedError. The status column is not looked at
    // for a move.
    if (!c.moved.empty()) {
      const MovedError* m = status.error().As<MovedError>();
      ASSERT_NE(m, nullptr) << status.error().Message();
      EXPECT_EQ(m->URL, c.moved);
    } else {
      EXPECT_TRUE(status.error().Is(kRefused)) << status.error().Message();
      EXPECT_EQ(status.error().As<MovedError>(), nullptr);
      EXPECT_NE(status.error().Message().find(base::Sprintf("(status %d)", c.status)),
                std::string::npos)
          << status.error().Message();
    }
  }
}

// A client past its handshake, with a peer that has read the request.
struct Open : Fixture {
  // The handshake has to be started before accept(), which waits for the client's first frames,
  // and its result can be collected only after accept() has sent the 200.
  Open() {
    auto result = handshake();
    peer->accept();
    auto status = result.get();
    EXPECT_TRUE(status) << status.error().Message();
  }
};

TEST(H2Conn, WritesAsLargeAsWindowsAndMaxFrameAllow) {
  Open t;
  Bytes payload(40000);
  // The cast keeps the low eight bits, so the values wrap: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7);
  ASSERT_TRUE(t.client->Write(payload));
  Bytes got;
  // 40000 = 16384 + 16384 + 7232. The total stays below the initial windows of 65535, so Write
  // finishes before the peer has read anything.
  for (std::size_t want : {16384u, 16384u, 7232u}) {
    const Frame& f = t.peer->read();
    ASSERT_EQ(f.type, FrameType::kData);
    EXPECT_EQ(f.streamID, 1u);
    EXPECT_FALSE(f.Has(http2::kFlagEndStream));
    EXPECT_EQ(f.data.size(), want);
    got.insert(got.end(), f.data.begin(), f.data.end());
  }
  EXPECT_EQ(got, payload);
}

TEST(H2Conn, WritersWaitForWindow) {
  Open t;
  // These 1000 bytes count against both the stream window and the connection window, leaving 64535
  // in each.
  ASSERT_TRUE(t.client->Write(Bytes(1000, 1)));
  EXPECT_EQ(t.peer->read().data.size(), 1000u);
  // Reading frames is what applies the server's SETTINGS and WINDOW_UPDATEs.
  std::jthread reader([&] {
    Bytes buf(100);
    // The loop ends when Read fails, which the Close at the end of the test brings about. Without
    // it the jthread would wait forever when it is joined.
    while (t.client->Read(buf)) {
    }
  });
  // The stream window falls from 64535 to -1000.
  t.peer->settings({{SettingID::kInitialWindowSize, 0}});
  // The acknowledgement shows that the client has applied the smaller window. A writer started
  // earlier could still spend the old one.
  t.peer->expectSettingsAck();
  auto writer = std::async(std::launch::async, [&] { return t.client->Write(Bytes(3000, 2)); });
  EXPECT_TRUE(t.peer->quiet());
  ASSERT_TRUE(t.peer->fr().WriteWindowUpdate(1, 1000));  // 0: still waiting
  EXPECT_TRUE(t.peer->quiet());
  ASSERT_TRUE(t.peer->fr().WriteWindowUpdate(1, 2000));  // 2000 may go
  // The writer sends what the window allows instead of waiting until all 3000 bytes fit; 1000
  // bytes remain.
  EXPECT_EQ(t.peer->read().data.size(), 2000u);
  EXPECT_TRUE(t.peer->quiet());
  // Of these 5000 the writer uses 1000, which leaves the stream window at 4000. The next SETTINGS
  // raises it by 1048576, far above what the connection window permits.
  ASSERT_TRUE(t.peer->fr().WriteWindowUpdate(1, 5000));
  EXPECT_EQ(t.peer->read().data.size(), 1000u);
  EXPECT_TRUE(writer.get());
  // The connection window (65535 - 4000 sent) limits now: a larger stream
  // window does not let more than that through.
  t.peer->settings({{SettingID::kInitialWindowSize, 1 << 20}});
  t.peer->expectSettingsAck();
  // 70000 bytes exceed the 61535 left on the connection, so the write stops there. The other 8465
  // go out once the connection window, stream 0, is raised.
  writer = std::async(std::launch::async, [&] { return t.client->Write(Bytes(70000, 3)); });
  std::size_t sent = 0;
  while (sent < 61535) sent += t.peer->read().data.size();
  EXPECT_EQ(sent, 61535u);
  EXPECT_TRUE(t.peer->quiet());
  ASSERT_TRUE(t.peer->fr().WriteWindowUpdate(0, 100000));
  while (sent < 61535 + 8465) sent += t.peer->read().data.size();
  EXPECT_TRUE(writer.get());
  ASSERT_TRUE(t.peer->conn().Close());
}

TEST(H2Conn, ReturnsWindowEvery256KiB) {
  Open t;
  // 15 full frames and one padded frame: 262143 bytes counted, padding included.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(t.peer->fr().WriteData(1, false, Bytes(16384, 1)));
  // Flow control counts the padding and its length byte: 15 * 16384 = 245760, plus 16282 + 100 + 1
  // = 16383, makes 262143, one short of 256 KiB.
  ASSERT_TRUE(t.peer->fr().WriteDataPadded(1, false, Bytes(16282, 2), 100));
  // Read delivers payload without padding, so this sum leaves out the 101 padding bytes.
  std::size_t want = 15 * 16384 + 16282;
  Bytes buf(10000);
  std::size_t got = 0;
  while (got < want) {
    auto n = t.client->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  EXPECT_EQ(got, want);
  // With one byte missing to the threshold, no update may have been sent, although the data has
  // been consumed.
  EXPECT_TRUE(t.peer->quiet());

  // This byte brings the count to 262144. The client then returns the full amount twice, to the
  // connection and to the stream, since each has its own window.
  ASSERT_TRUE(t.peer->fr().WriteData(1, false, Bytes{9}));
  auto n = t.client->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  for (std::uint32_t stream : {0u, 1u}) {
    const Frame& f = t.peer->read();
    ASSERT_EQ(f.type, FrameType::kWindowUpdate);
    EXPECT_EQ(f.streamID, stream);
    EXPECT_EQ(f.increment, 262144u);
  }
}

TEST(H2Conn, ReadsUntilTheStreamEnds) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
    std::string tail;   // data delivered with the end
    std::string error;  // what Read reports after the data
    // The end of the server's direction, by END_STREAM or trailers, leaves the client's direction
    // open, so writes go on working. A reset, a fatal GOAWAY or a cut connection ends both.
    bool writesFail;
  } cases[] = {
      {"DATA with END_STREAM",
       [](Peer& p) {
         ASSERT_TRUE(p.fr().WriteData(1, true, Bytes{'!', '!'}));
       },
       "!!", "EOF", false},
      {"trailers",
       [](Peer& p) {
         p.respond({{"x-done", "1"}}, true);
       },
       "", "EOF", false},
      {"RST_STREAM", [](Peer& p) { ASSERT_TRUE(p.fr().WriteRSTStream(1, http2::kCancel)); }, "",
       "stream reset: CANCEL", true},
      {"GOAWAY with an error",
       [](Peer& p) { ASSERT_TRUE(p.fr().WriteGoAway(1, http2::kInternalError)); }, "",
       "GOAWAY: INTERNAL_ERROR", true},
      {"cut inside a frame",
       [](Peer& p) {
         // The header announces 5 bytes of DATA for stream 1 but one follows. That byte must not
         // reach the reader, hence the empty tail.
         const std::uint8_t partial[] = {0, 0, 5, 0, 0, 0, 0, 0, 1, 'x'};
         ASSERT_TRUE(p.conn().Write(partial));
         ASSERT_TRUE(p.conn().Close());
       },
       "", "unexpected EOF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open t;
    // Frames the reader answers or skips on the way.
    const std::array<std::uint8_t, 8> ping = {8, 7, 6, 5, 4, 3, 2, 1};
    // Three bytes against a 2-byte read buffer: the first Read cannot take the whole frame, so the
    // rest has to be kept for the next call.
    ASSERT_TRUE(t.peer->fr().WriteData(1, false, Bytes{'a', 'b', 'c'}));
    // A cut connection cannot take the answer to a PING.
    bool cut = c.name == std::string("cut inside a frame");
    if (!cut) {
      ASSERT_TRUE(t.peer->fr().WritePing(false, ping));
    }
    // Neither the data nor the reset of stream 3 may touch stream 1; the GOAWAY after them is
    // graceful, as it still covers stream 1.
    ASSERT_TRUE(t.peer->fr().WriteData(3, false, Bytes{'n', 'o'}));
    ASSERT_TRUE(t.peer->fr().WriteRSTStream(3, http2::kCancel));
    ASSERT_TRUE(t.peer->fr().WriteGoAway(1, http2::kNoError));
    ASSERT_TRUE(t.peer->fr().WriteDataPadded(1, false, Bytes{'d', 'e'}, 3));
    c.end(*t.peer);

    std::string got;
    std::string err;
    Bytes buf(2);
    // The bound keeps a Read that went on succeeding from hanging the test.
    for (int i = 0; i < 100 && err.empty(); ++i) {
      auto n = t.client->Read(buf);
      if (n) {
        got.append(buf.begin(), buf.begin() + *n);
      } else {
        err = n.error().Message();
      }
    }
    EXPECT_EQ(got, "abcde" + c.tail);
    EXPECT_EQ(err, c.error);
    auto again = t.client->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), c.error);  // sticky
    auto w = t.client->Write(Bytes{1});
    EXPECT_EQ(!w, c.writesFail);
    if (!w) {
      EXPECT_EQ(w.error().Message(), c.error);
    }
    if (!cut) {
      // The PING was answered while reading, so its acknowledgement lies ahead of the byte written
      // afterwards in the cases where Write succeeds.
      const Frame& pong = t.peer->read();
      EXPECT_EQ(pong.type, FrameType::kPing);
      EXPECT_TRUE(pong.Has(http2::kFlagAck));
    }
  }
}

TEST(H2Conn, CloseFailsWaitingWritersAndResetsTheStream) {
  Open t;
  t.peer->settings({{SettingID::kInitialWindowSize, 0}});
  // This Read does two jobs: it applies the zero window, then stays blocked so that Close has a
  // waiting reader to wake.
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(10);
    auto n = t.client->Read(buf);
    return n ? std::string("data") : n.error().Message();
  });
  t.peer->expectSettingsAck();
  auto writer = std::async(std::launch::async, [&] { return t.client->Write(Bytes(10, 1)); });
  // Silence shows that the writer is held back by the window, since its 10 bytes would fit the
  // pipe easily.
  EXPECT_TRUE(t.peer->quiet());
  ASSERT_TRUE(t.client->Close());
  auto w = writer.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(net::kClosed)) << w.error().Message();
  EXPECT_EQ(reader.get(), net::kClosed.Message());
  const Frame& rst = t.peer->read();
  EXPECT_EQ(rst.type, FrameType::kRSTStream);
  EXPECT_EQ(rst.streamID, 1u);
  EXPECT_EQ(rst.errorCode, http2::kCancel);
  // The reset is the last frame; after it the connection itself is closed.
  auto end = t.peer->fr().ReadFrame();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(net::kEOF));
}

TEST(H2Conn, CloseGivesUpOnAStuckConnectionAfterASecond) {
  // An HTTP/2 frame header alone takes 9 bytes, so a 4-byte pipe cannot hold even the start of the
  // reset. Keeping b in scope leaves the other end open.
  auto [a, b] = net::Pipe(4);  // the peer never reads: the reset cannot be written
  h2Conn c(std::move(a));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.Close());
  // The limit of 5s leaves a slow machine room beyond the one second that Close waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace client
