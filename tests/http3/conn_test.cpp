/*
 * Runs the HTTP/3 connection over real QUIC on the loopback interface, with the client on the
 * test's thread and the server on a second one. The fixture supplies a listener and a client
 * configuration that trusts its certificate. The server is either a full `Conn` or, to provoke
 * errors, a `RawServer` that sends hand-built bytes put together by `uni`, `frame` and `headers`.
 * Objects shared with the server thread are declared before it, so the joining thread is gone
 * before they are destroyed.
 */
#include "http3/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testca/testca.h"
#include "varint/varint.h"

namespace http3 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Settings settings(bool connect, bool datagram) {
  Settings s;
  s.EnableConnectProtocol = connect;
  s.H3Datagram = datagram;
  return s;
}

// The time starts running at the call, so each wait makes its own context instead of sharing one.
base::Context timeout(std::chrono::milliseconds d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  (void)cancel;  // ends with its deadline
  return ctx;
}

// Pseudo-header fields stand ahead of the regular one, an order that HTTP/3 requires and that the
// cases below check on responses.
const std::vector<HeaderField> kRequest = {
    {":method", "CONNECT"},
    {":protocol", "connect-ip"},
    {":scheme", "https"},
    {":authority", "localhost"},
    {":path", "/.well-known/masque/ip/*/*/"},
    {"capsule-protocol", "?1"},
};

class QUICPair : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets its own authority, certificate and listener.
  void SetUp() override {
    auto ca = testca::Authority::New();
    ASSERT_TRUE(ca);
    auto pair = ca->IssueLocalhost();
    ASSERT_TRUE(pair);
    quic::Config server;
    server.TLS.Creds = *pair->ServerCredentials();
    server.TLS.NextProtos = {"h3"};
    server.MaxIncomingBidiStreams = 10;
    // Port 0 lets the system pick a free port; dialQUIC asks the listener for the one it got.
    auto l = quic::Listener::Listen(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), 0), server);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    // The client trusts only this test's authority. It dials an IP address, so the name to check
    // the certificate against is given separately, and the ALPN list has to share "h3" with the
    // server's.
    client_.TLS.Creds = *ca->Roots();
    client_.TLS.ServerName = "localhost";
    client_.TLS.NextProtos = {"h3"};
  }

  std::unique_ptr<quic::Conn> dialQUIC() {
    auto c = quic::Dial(timeout(5s), listener_->Addr(), client_, nullptr);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A failure is recorded and the caller gets null.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  std::unique_ptr<quic::Conn> acceptQUIC() {
    auto c = listener_->Accept(timeout(5s));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  quic::Config client_;
  std::unique_ptr<quic::Listener> listener_;
};

TEST_F(QUICPair, ExtendedConnectWithBodyAndDatagrams) {
  Settings serverSettings;
  serverSettings.EnableConnectProtocol = true;
  serverSettings.H3Datagram = true;
  // A failed ASSERT in here leaves only this lambda; the client side carries on and fails by
  // itself. After its last send the thread waits for the connection to end, which keeps the
  // server's Conn alive while the client is still checking.
  std::jthread server([&] {
    auto qc = acceptQUIC();
    if (!qc) return;
    auto c = Conn::Server(std::move(qc), serverSettings);
    ASSERT_TRUE(c);
    auto s = (*c)->AcceptRequest(timeout(5s));
    ASSERT_TRUE(s) << s.error().Message();
    auto req = (*s)->Headers(timeout(5s));
    ASSERT_TRUE(req);
    EXPECT_EQ(FieldValue(*req, ":protocol"), "connect-ip");
    // An interim response: the client's Headers call must pass over it and return the 200 that
    // follows.
    ASSERT_TRUE((*s)->WriteHeaders(std::vector<HeaderField>{{":status", "100"}}));
    ASSERT_TRUE((*s)->WriteHeaders(
        std::vector<HeaderField>{{":status", "200"}, {"capsule-protocol", "?1"}}));
    ASSERT_TRUE((*s)->Write(bytes("capsules")));
    Bytes buf(2000);
    auto n = (*s)->ReceiveDatagram(buf);
    ASSERT_TRUE(n);
    // Echoes only the bytes received, not the whole 2000-byte buffer, so the client can compare
    // sizes too.
    ASSERT_TRUE((*s)->SendDatagram(std::span(buf).first(*n)));
    (*c)->Done().Wait(timeout(5s));
  });

  // The client leaves out extended CONNECT, which is for a server to offer, but announces
  // datagrams, which both sides have to enable.
  auto c = Conn::Client(dialQUIC(), settings(false, true));
  ASSERT_TRUE(c);
  auto peer = (*c)->PeerSettings(timeout(5s));
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_TRUE(peer->EnableConnectProtocol);
  EXPECT_TRUE(peer->H3Datagram);

  auto s = (*c)->OpenRequest(kRequest);
  ASSERT_TRUE(s);
  auto resp = (*s)->Headers(timeout(5s));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(FieldValue(*resp, ":status"), "200");  // the 100 was skipped
  EXPECT_EQ(FieldValue(*resp, "capsule-protocol"), "?1");

  // Exactly the length of "capsules", so this read leaves nothing in the stream for the deadline
  // check at the end.
  Bytes body(8);
  (*s)->SetReadDeadline(net::Clock::now() + 5s);
  ASSERT_TRUE((*s)->Read(body));
  EXPECT_EQ(body, bytes("capsules"));

  // Makes sure that the 1280-byte packet below fits; a larger one than this limit is refused, as
  // shown further down.
  EXPECT_GE((*s)->MaxDatagramPayload(), 1280u);
  Bytes packet(1280, 0x45);
  ASSERT_TRUE((*s)->SendDatagram(packet));
  Bytes got(2000);
  auto n = (*s)->ReceiveDatagram(got);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + *n), packet);

  // One byte over the limit. The Max in the error equals what the stream itself reports, so a
  // caller can cut its payload to that value directly.
  auto big = (*s)->SendDatagram(Bytes((*s)->MaxDatagramPayload() + 1));
  ASSERT_FALSE(big);
  ASSERT_NE(big.error().As<quic::DatagramTooLarge>(), nullptr);
  EXPECT_EQ(big.error().As<quic::DatagramTooLarge>()->Max, (*s)->MaxDatagramPayload());

  // A read deadline ends a read with nothing to read.
  (*s)->SetReadDeadline(net::Clock::now() + 50ms);
  // The server has not finished the stream and sends no more, so the read can end only through its
  // deadline, and not as an end of stream.
  auto r = (*s)->Read(body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::kTimeout));
  (*c)->Close();
}

// A server that speaks raw bytes: `control` on its control stream, and
// `response` on the first request stream once the request has arrived.
class RawServer : public quic::Handler {
 public:
  // nullopt: the request gets no answer; empty: the request stream is reset.
  RawServer(quic::Conn& c, std::optional<Bytes> response) : c_(c), response_(std::move(response)) {}
  // Request bytes are consumed and dropped without being parsed; the first piece to arrive on a
  // request stream triggers the answer.
  void OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool) override {
    c_.Consume(id, data.size());
    // The two low bits of a QUIC stream ID are 0 for bidirectional streams opened by the client:
    // 0, 4 and 8 pass, while the client's control stream, being unidirectional, does not.
    if ((id & 3) == 0 && !answered_ && response_) {
      // Set before answering, so that further pieces of the request, or a second request, get no
      // other response.
      answered_ = true;
      if (response_->empty()) {
        c_.ResetStream(id, kRequestRejected.value);
      } else {
        (void)c_.Write(id, *response_);
      }
    }
  }
  void OnStreamReset(std::int64_t, std::uint64_t) override {}
  void OnDatagram(std::span<const std::uint8_t>) override {}
  // Stores the error under the lock before notifying, so a waiter that checks `closed` under `mu`
  // cannot miss it.
  void OnClosed(const base::Error& err) override {
    std::lock_guard lock(mu);
    closed = err;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  // Empty until the connection ends; guarded by `mu`, since the test's thread reads it.
  std::optional<base::Error> closed;

 private:
  // Not owned: the connection has to exist for as long as callbacks can arrive.
  quic::Conn& c_;
  std::optional<Bytes> response_;
  bool answered_ = false;
};

Bytes settingsFrame(bool connect = true, bool datagram = true) {
  Bytes b;
  AppendSettings(b, settings(connect, datagram));
  return b;
}

// A unidirectional stream starts with its type as a varint. settingsFrame() returns only the
// frame, so it needs this wrapper to become a control stream.
Bytes uni(std::uint64_t type, Bytes rest) {
  Bytes b;
  varint::Append(b, type);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Puts type and length in front of the payload without asking whether the two make sense together,
// which lets the cases build invalid frames.
Bytes frame(std::uint64_t type, Bytes payload) {
  Bytes b;
  AppendFrame(b, type, payload);
  return b;
}

// A HEADERS frame with the fields as given, unchecked.
Bytes headers(std::vector<HeaderField> fields) {
  Encoder enc;
  Bytes section;
  EXPECT_TRUE(enc.Encode(0, fields, section));
  return frame(kFrameHeaders, section);
}

Bytes okHeaders() {
  return headers({{":status", "200"}});
}

// Each case sets up a server that breaks one rule and checks how the client fails: either the
// whole connection ends with an error code, which the server must see as well, or only the request
// fails, with a given message.
TEST_F(QUICPair, PeersThatBreakTheProtocol) {
  struct Case {
    const char* name;
    std::vector<Bytes> uniStreams;  // each opened by the server with these bytes
    // Applies to the first entry of `uniStreams` only; the other streams stay open.
    bool finFirst = false;          // the first uni stream ends at once
    std::optional<Bytes> response;  // as RawServer takes it
    // Decides which checks run: with a code, `streamError` is not looked at.
    std::optional<ErrCode> code;    // the connection error, if one
    std::string streamError = {};   // else what the request's headers fail with
  };
  // Some bytes explained: 06 00 is an empty frame of type 6, HTTP/2's PING, which HTTP/3 reserves.
  // 00 00 ff is an empty field section prefix and an index whose continuation bytes are missing.
  // GOAWAY with ID 0 covers the very first request, on stream 0. In the last case the value alone
  // is as long as the limit, so its name and `:status` push the list over.
  const Case cases[] = {
      {"control without SETTINGS",
       {uni(kStreamControl, frame(kFrameGoAway, {0}))},
       false,
       okHeaders(),
       kMissingSettings},
      {"two SETTINGS",
       {uni(kStreamControl, concat({settingsFrame(), settingsFrame()}))},
       false,
       okHeaders(),
       kFrameUnexpected},
      {"HTTP/2 frame",
       {uni(kStreamControl, concat({settingsFrame(), Bytes{0x06, 0x00}}))},
       false,
       okHeaders(),
       kFrameUnexpected},
      {"two control streams",
       {uni(kStreamControl, settingsFrame()), uni(kStreamControl, settingsFrame())},
       false,
       okHeaders(),
       kStreamCreationError},
      {"push stream",
       {uni(kStreamControl, settingsFrame()), uni(kStreamPush, {0})},
       false,
       okHeaders(),
       kIDError},
      {"control stream closed",
       {uni(kStreamControl, settingsFrame())},
       true,
       okHeaders(),
       kClosedCriticalStream},
      {"broken field section",
       {uni(kStreamControl, settingsFrame())},
       false,
       frame(kFrameHeaders, {0x00, 0x00, 0xff}),
       kQPACKDecompressionFailed},
      {"DATA before HEADERS",
       {uni(kStreamControl, settingsFrame())},
       false,
       frame(kFrameData, {1, 2}),
       kFrameUnexpected},
      {"PUSH_PROMISE",
       {uni(kStreamControl, settingsFrame())},
       false,
       frame(kFramePushPromise, {0, 0, 0}),
       kIDError},
      {"request reset",
       {uni(kStreamControl, settingsFrame())},
       false,
       Bytes{},
       std::nullopt,
       "http3: stream reset by the peer: H3_REQUEST_REJECTED"},
      {"GOAWAY before the answer",
       {uni(kStreamControl, concat({settingsFrame(), frame(kFrameGoAway, {0})}))},
       false,
       std::nullopt,
       std::nullopt,
       "http3: the server is going away; request not processed"},
      {"status missing",
       {uni(kStreamControl, settingsFrame())},
       false,
       headers({{"server", "x"}}),
       std::nullopt,
       "http3: response without a valid :status"},
      {"status not a number",
       {uni(kStreamControl, settingsFrame())},
       false,
       headers({{":status", "2x0"}}),
       std::nullopt,
       "http3: response without a valid :status"},
      {"name in upper case",
       {uni(kStreamControl, settingsFrame())},
       false,
       headers({{":status", "200"}, {"Capsule-Protocol", "?1"}}),
       std::nullopt,
       "http3: invalid header field name \"Capsule-Protocol\""},
      {"name with a blank",
       {uni(kStreamControl, settingsFrame())},
       false,
       headers({{":status", "200"}, {"capsule protocol", "?1"}}),
       std::nullopt,
       "http3: invalid header field name \"capsule protocol\""},
      {"value with a line break",
       {uni(kStreamControl, settingsFrame())},
       false,
       headers({{":status", "200"}, {"connect-ip-moved", "https://a.example\r\nx: y"}}),
       std::nullopt,
       "http3: invalid header field value for \"connect-ip-moved\""},
      {"pseudo-header field after a regular one",
       {uni(kStreamControl, settingsFrame())},
       false,
       headers({{"server", "x"}, {":status", "200"}}),
       std::nullopt,
       "http3: pseudo-header field \":status\" after regular fields"},
      {"header list too large",
       {uni(kStreamControl, settingsFrame())},
       false,
       headers({{":status", "200"}, {"x", std::string(kMaxHeaderListSize, 'a')}}),
       std::nullopt,
       "http3: header list larger than the limit of 65536 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared ahead of `sc`, so the connection is destroyed before the handler it calls.
    std::unique_ptr<RawServer> raw;
    std::unique_ptr<quic::Conn> sc;
    std::jthread server([&] {
      sc = acceptQUIC();
      if (!sc) return;
      raw = std::make_unique<RawServer>(*sc, tc.response);
      // The handler is in place before any stream is written, so it is there for the client's
      // request and for the close that a bad stream provokes.
      sc->SetHandler(raw.get());
      bool first = true;
      for (const Bytes& b : tc.uniStreams) {
        auto id = sc->OpenUniStream();
        ASSERT_TRUE(id);
        ASSERT_TRUE(sc->Write(*id, b, first && tc.finFirst));
        first = false;
      }
    });
    // The connection may have failed before the client got to its request.
    auto c = Conn::Client(dialQUIC(), settings(false, true));
    // From here on `sc` and `raw` can be used on this thread. The answer to the request does not
    // need the thread, as it is sent from the handler's callback.
    server.join();
    // An error is passed along from connection to stream to response, so `resp` holds the first
    // failure wherever it happened.
    base::Result<std::unique_ptr<Stream>> s =
        c ? (*c)->OpenRequest(kRequest) : base::Fail(c.error());
    auto resp = s ? (*s)->Headers(timeout(5s)) : base::Fail(s.error());
    if (tc.code) {
      // The client may fail while it is being set up or at any time later. In the first case the
      // error is in `c`; in the second it has to be fetched once the connection is done.
      std::optional<base::Error> err = c ? std::nullopt : std::optional(c.error());
      if (c) {
        ASSERT_TRUE((*c)->Done().Wait(timeout(5s)));
        err = (*c)->Err();
      }
      EXPECT_EQ(ConnectionErrorCode(*err), tc.code) << err->Message();
      // The client's own error is only half of the check: the same code must also reach the server
      // in the close. `ce` points into `raw->closed`, so the lock is held while it is used.
      std::unique_lock lock(raw->mu);
      ASSERT_TRUE(raw->cv.wait_for(lock, 5s, [&] { return raw->closed.has_value(); }));
      const quic::CloseError* ce = raw->closed->As<quic::CloseError>();
      ASSERT_NE(ce, nullptr) << raw->closed->Message();
      EXPECT_EQ(ce->Code, tc.code->value);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), tc.streamError);
    }
    if (c) c->reset();
    // Detaches the handler once the client is gone, so that nothing during teardown calls into
    // `raw`.
    sc->SetHandler(nullptr);
  }
}

TEST_F(QUICPair, PeerClosingEndsEverything) {
  std::jthread server([&] {
    auto qc = acceptQUIC();
    if (!qc) return;
    auto c = Conn::Server(std::move(qc), Settings{});
    ASSERT_TRUE(c);
    // Waiting for the request before closing gives the client time to open it; an earlier close
    // could make OpenRequest fail instead of the calls under test.
    auto s = (*c)->AcceptRequest(timeout(5s));
    (*c)->Close(kExcessiveLoad.value, "enough");
  });
  auto c = Conn::Client(dialQUIC(), Settings{});
  ASSERT_TRUE(c);
  auto s = (*c)->OpenRequest(kRequest);
  ASSERT_TRUE(s);
  Bytes buf(100);
  // This call takes no deadline; it returns because the server's close wakes it.
  auto r = (*s)->ReceiveDatagram(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "http3: connection closed by the peer: H3_EXCESSIVE_LOAD: \"enough\"");
  // A call made after the close fails as well, and its error still gives access to the CloseError
  // beneath the message.
  auto h = (*s)->Headers(timeout(5s));
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().As<quic::CloseError>(), nullptr);
}

}  // namespace
}  // namespace http3
