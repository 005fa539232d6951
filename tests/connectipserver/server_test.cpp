/*
 * Runs a real server in the process and talks to it over TLS as a client that writes its requests
 * by hand. Start brings up the server, Connect makes the TLS connection, and then either RequestH1
 * or H2Client asks for the tunnel. From there on both protocols carry the same capsules, so
 * ExpectTunnel serves both: DataStream makes the HTTP/2 stream look like a plain connection.
 * Server counters lag behind what the client sees, so some tests poll them for a limited time.
 */
#include "connectip-server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "capsule/capsule.h"
#include "http2/framer.h"
#include "net/bufreader.h"
#include "net/dial.h"
#include "packet/packet.h"
#include "testca/testca.h"
#include "tls/conn.h"
#include "varint/varint.h"

namespace connectipserver {
namespace {

using namespace std::chrono_literals;

// The span borrows the characters; the string must outlive its use.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

netip::Addr IP(std::string_view s) {
  return *netip::Addr::Parse(s);
}

// A server with one address per family, one route and one nameserver. Tests change single fields,
// and ExpectTunnel compares the received capsules with the same Options, so no expected value is
// written twice.
Options Base() {
  Options o;
  o.Client = "alice";
  o.Password = "secret";
  o.Initial.Addresses = {{.RequestID = 0, .Prefix = *netip::Prefix::Parse("10.0.0.2/32")},
                         {.RequestID = 0, .Prefix = *netip::Prefix::Parse("fd00::2/128")}};
  o.Initial.Routes = {{.Start = IP("10.0.0.0"), .End = IP("10.255.255.255"), .Protocol = 0}};
  capsule::Nameserver ns;
  ns.Priority = 1;
  ns.IPv4 = {IP("10.0.0.53")};
  o.Initial.DNS = {{.Nameservers = {ns}, .InternalDomains = {}, .SearchDomains = {"corp"}}};
  return o;
}

// An ICMP or ICMPv6 echo request with a payload.
std::vector<std::uint8_t> Ping(const netip::Addr& src, const netip::Addr& dst) {
  std::vector<std::uint8_t> payload(56);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i);
  return packet::EchoRequest(src, dst, 0x1234, 1, payload);
}

// A client connection to the server: TLS with the test CA, then either
// protocol, driven by hand so every byte the server sends can be checked.
class ServerTest : public ::testing::Test {
 protected:
  // Makes a new CA each time and keeps its roots for Connect, so Start has to come first. A second
  // call replaces the running server, which HTTP1Refusals relies on. A failed ASSERT leaves only
  // this method, not the test that called it.
  void Start(Options o) {
    auto ca = testca::Authority::New();
    ASSERT_TRUE(ca);
    o.Certificate = *ca->IssueLocalhost()->ServerCredentials();
    roots_ = *ca->Roots();
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  // The handshake is completed here, so NegotiatedProtocol can be asked at once. The 10 s deadline
  // covers the later reads and writes as well: a server that stays silent fails the test instead
  // of hanging it.
  std::unique_ptr<tls::Conn> Connect(std::vector<std::string> alpn) {
    auto raw = net::Dialer{}.DialTCP(base::Context::Background(), server_->Addr());
    EXPECT_TRUE(raw);
    auto c = tls::Conn::Client(
        std::move(*raw),
        {.Creds = roots_, .ServerName = "127.0.0.1", .NextProtos = std::move(alpn)});
    EXPECT_TRUE(c);
    (*c)->SetDeadline(net::Clock::now() + 10s);
    auto h = (*c)->Handshake();
    EXPECT_TRUE(h) << h.error().Message();
    return std::move(*c);
  }

  // Sends the HTTP/1.1 upgrade request and returns the response head.
  std::string RequestH1(net::Conn& c, net::BufReader& r, std::string path,
                        std::string credentials = "alice:secret") {
    // Go on reading from the same `r` afterwards: it may already have buffered capsules that came
    // right behind the response head.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n" +
                      "Upgrade: connect-ip\r\nCapsule-Protocol: ?1\r\nAuthorization: Basic " +
                      base::Base64Encode(credentials) + "\r\n\r\n";
    EXPECT_TRUE(c.Write(Bytes(req)));
    std::string head;
    for (;;) {
      auto line = r.ReadSlice('\n');
      // On a failed read the lines so far are returned with the error attached, so the caller's
      // exact comparison fails and shows why.
      if (!line) return head + "error: " + line.error().Message();
      std::string_view s(reinterpret_cast<const char*>(line->data()), line->size());
      if (s == "\r\n") return head;
      head += s;
    }
  }

  std::shared_ptr<const tls::Credentials> roots_;
  std::unique_ptr<Server> server_;
};

// Both variable parts of the path are wildcards: the request asks for a tunnel that is not limited
// to one target or protocol.
constexpr std::string_view kPath = "/.well-known/masque/ip/*/*/";

// Reads capsules until one of `type` arrives.
std::vector<std::uint8_t> Next(net::BufReader& r, std::uint64_t type) {
  // Capsules of other types are read and dropped, so callers must ask in the order the server
  // sends. The value is copied out because buf is gone on return. A failure gives an empty vector,
  // and the limit of 100 stops a stream that does not carry the type.
  std::vector<std::uint8_t> buf;
  for (int i = 0; i < 100; ++i) {
    auto c = capsule::Read(r, buf);
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return {};
    }
    if (c->type == type) return {c->value.begin(), c->value.end()};
  }
  ADD_FAILURE() << "no capsule of type " << type;
  return {};
}

// The configured capsules arrive, and pings come back as echo replies.
void ExpectTunnel(net::Conn& c, net::BufReader& r, const Options& o) {
  // Follows the order of sending: DNS, addresses, routes. Asking for the routes first would throw
  // the other two away.
  EXPECT_EQ(capsule::ParseDNSAssign(Next(r, capsule::kDNSAssign)), *o.Initial.DNS);
  EXPECT_EQ(capsule::ParseAddressAssign(Next(r, capsule::kAddressAssign)), *o.Initial.Addresses);
  EXPECT_EQ(capsule::ParseRouteAdvertisement(Next(r, capsule::kRouteAdvertisement)),
            *o.Initial.Routes);

  for (auto [src, dst] :
       {std::pair{IP("10.0.0.2"), IP("10.9.9.9")}, std::pair{IP("fd00::2"), IP("fd00::9")}}) {
    std::vector<std::uint8_t> out;
    capsule::AppendDatagram(out, Ping(src, dst));
    ASSERT_TRUE(c.Write(out));
    auto value = Next(r, capsule::kDatagram);
    // Next returns an empty vector on failure, which has to be caught before value[0] is read.
    ASSERT_FALSE(value.empty());
    ASSERT_EQ(value[0], 0);  // context ID
    std::span<const std::uint8_t> reply(value.begin() + 1, value.end());
    auto m = packet::ICMP(reply);
    ASSERT_TRUE(m);
    // The reply must have the two addresses swapped.
    EXPECT_EQ(m->Src, dst);
    EXPECT_EQ(m->Dst, src);
    // Echo reply is type 0 in ICMP and 129 in ICMPv6.
    EXPECT_EQ(m->Message[0], src.Is4() ? 0 : 129);
    // ICMPv6 includes a pseudo-header with both addresses, the length and next header 58 in its
    // checksum, while ICMP covers the message alone. Summing a message together with its own
    // correct checksum gives 0.
    std::uint32_t sum =
        src.Is4() ? 0
                  : packet::PseudoHeaderSum(m->Src, m->Dst, 58, std::uint32_t(m->Message.size()));
    EXPECT_EQ(packet::Checksum(m->Message, sum), 0) << "bad checksum";
  }
}

TEST_F(ServerTest, HTTP1UpgradeSendsTheAssignmentAndEchoesPings) {
  Options o = Base();
  o.NetworkPath = "/net";
  Start(o);
  auto c = Connect({"http/1.1"});
  ASSERT_EQ(c->NegotiatedProtocol(), "http/1.1");
  net::BufReader r(*c);
  EXPECT_EQ(RequestH1(*c, r, "/net" + std::string(kPath)),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: connect-ip\r\n"
            "Capsule-Protocol: ?1\r\n");
  ExpectTunnel(*c, r, o);
  EXPECT_EQ(server_->PacketsIn(), 2u);
  // The server counts a reply once its write returned, which may be after we read it.
  for (int i = 0; i < 2000 && server_->PacketsOut() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->PacketsOut(), 2u);

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  // HTTP/1.1 has no :authority field, so this value comes from the Host line.
  EXPECT_EQ(reqs[0].Authority, "127.0.0.1");
}

TEST_F(ServerTest, HTTP1Refusals) {
  struct Case {
    std::string name;
    int refuse;
    std::string moved, path, credentials, want;
  };
  // A refuse value of 0 leaves the server willing, so the first two cases fail by password and
  // path alone. `want` holds only what differs; the two closing header lines are added in the
  // comparison.
  for (const Case& tc : std::vector<Case>{
           {"wrong password", 0, "", std::string(kPath), "alice:nope",
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"connect-ip\"\r\n"},
           {"wrong path", 0, "", "/other" + std::string(kPath), "alice:secret",
            "HTTP/1.1 404 Not Found\r\n"},
           {"refusal", 403, "", std::string(kPath), "alice:secret", "HTTP/1.1 403 Forbidden\r\n"},
           {"moved", 308, "https://example.net/new", std::string(kPath), "alice:secret",
            "HTTP/1.1 308 Permanent Redirect\r\nConnect-Ip-Moved: https://example.net/new\r\n"},
       }) {
    SCOPED_TRACE(tc.name);
    Options o = Base();
    o.RefuseStatus = tc.refuse;
    o.MovedURL = tc.moved;
    Start(o);
    auto c = Connect({"http/1.1"});
    net::BufReader r(*c);
    EXPECT_EQ(RequestH1(*c, r, tc.path, tc.credentials),
              tc.want + "Content-Length: 0\r\nConnection: close\r\n");
    EXPECT_EQ(server_->OpenTunnels(), 0);
  }
}

TEST_F(ServerTest, LaterStepsBroadcastsAndHangup) {
  Options o = Base();
  // A field that is not set sends nothing, so the first capsule has to be the route advertisement.
  // The addresses follow 20 ms later.
  o.Initial = Assignment{.Routes = Base().Initial.Routes};  // no addresses yet
  o.Later = {{.Delay = 20ms, .Send = {.Addresses = Base().Initial.Addresses}},
             {.Delay = 5s, .Send = {.Raw = {0x01, 0x05, 0x00}, .Hangup = true}}};
  Start(o);
  auto c = Connect({"http/1.1"});
  net::BufReader r(*c);
  RequestH1(*c, r, std::string(kPath));
  std::vector<std::uint8_t> buf;
  // Read directly, because Next would skip a wrong first capsule without a word.
  auto first = capsule::Read(r, buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, capsule::kRouteAdvertisement);
  EXPECT_EQ(capsule::ParseAddressAssign(Next(r, capsule::kAddressAssign)),
            *Base().Initial.Addresses);

  // The response can be read before the server counts the tunnel, and a broadcast sent too early
  // could miss it. The wait ends after 2000 rounds of 5 ms, about 10 s.
  for (int i = 0; i < 2000 && server_->OpenTunnels() == 0; ++i) std::this_thread::sleep_for(5ms);
  // An empty list is not the same as an unset field: it sends an advertisement with no routes in
  // it.
  server_->Broadcast({.Routes = std::vector<capsule::RouteRange>{}});
  EXPECT_EQ(capsule::ParseRouteAdvertisement(Next(r, capsule::kRouteAdvertisement)),
            std::vector<capsule::RouteRange>{});
  // Type 1, length 5, but just one byte of value: four are missing when the hangup ends the
  // stream, hence an unexpected end and not a clean one.
  server_->Broadcast({.Raw = {0x01, 0x05, 0x00}, .Hangup = true});
  // A capsule cut short, then the end of the stream.
  auto cut = capsule::Read(r, buf);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(net::kUnexpectedEOF)) << cut.error().Message();
}

TEST_F(ServerTest, PacketsGoToTheCallback) {
  Options o = Base();
  std::vector<std::size_t> sizes;
  // With a callback set, the reply is whatever the callback passes on. Reversing the packet shows
  // that the bytes went through it.
  o.OnPacket = [&](std::span<const std::uint8_t> p, const ReplyFunc& reply) {
    sizes.push_back(p.size());
    std::vector<std::uint8_t> back(p.rbegin(), p.rend());
    (void)reply(back);
  };
  Start(o);
  auto c = Connect({"h2", "http/1.1"});
  // Offered both protocols, the server picks h2. The test then reconnects with HTTP/1.1 only,
  // since RequestH1 speaks nothing else.
  ASSERT_EQ(c->NegotiatedProtocol(), "h2");
  (void)c->Close();
  c = Connect({"http/1.1"});
  net::BufReader r(*c);
  RequestH1(*c, r, std::string(kPath));
  std::vector<std::uint8_t> out;
  capsule::AppendDatagram(out, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(c->Write(out));
  // The leading 0 is the context ID, followed by 1, 2, 3 reversed. The callback saw 3 bytes, so
  // the ID is not part of the packet it gets.
  EXPECT_EQ(Next(r, capsule::kDatagram), (std::vector<std::uint8_t>{0, 3, 2, 1}));
  EXPECT_EQ(sizes, std::vector<std::size_t>{3});
}

// HTTP/2 by hand: preface, settings, the extended CONNECT request.
class H2Client {
 public:
  // Keeps a reference, so the connection must outlive this object. Call Open before Request, as
  // the preface has to be the first thing sent.
  explicit H2Client(net::Conn& c) : c_(c), fr_(c) {}

  // Returns the server's first SETTINGS; `window` is what each stream may
  // receive before the client grants more.
  std::vector<http2::Setting> Open(std::uint32_t window = 1 << 20) {
    EXPECT_TRUE(c_.Write(Bytes(http2::kClientPreface)));
    std::vector<http2::Setting> mine{{http2::SettingID::kInitialWindowSize, window}};
    EXPECT_TRUE(fr_.WriteSettings(mine));
    // The setting above applies to streams only. The window of the whole connection starts at
    // 65535 and grows by updates, so adding 1048576 - 65535 = 983041 brings it to 1 MiB.
    EXPECT_TRUE(fr_.WriteWindowUpdate(0, (1 << 20) - 65535));
    for (int i = 0; i < 10; ++i) {
      auto f = fr_.ReadFrame();
      if (!f) break;
      // An acknowledgement of our own SETTINGS has the same frame type and carries no values, so
      // it is passed over.
      if ((*f)->type == http2::FrameType::kSettings && !(*f)->Has(http2::kFlagAck)) {
        std::vector<http2::Setting> s((*f)->settings.begin(), (*f)->settings.end());
        EXPECT_TRUE(fr_.WriteSettingsAck());
        return s;
      }
    }
    ADD_FAILURE() << "no SETTINGS";
    return {};
  }

  // Sends the request; returns the response's fields and whether it ended the stream.
  std::pair<std::vector<http2::HeaderField>, bool> Request(std::string credentials) {
    // The pseudo-fields with a colon must come before the ordinary ones; HTTP/2 treats any other
    // order as malformed.
    std::vector<http2::HeaderField> fields{
        {":method", "CONNECT"},
        {":protocol", "connect-ip"},
        {":scheme", "https"},
        {":path", std::string(kPath)},
        {":authority", "127.0.0.1"},
        {"capsule-protocol", "?1"},
        {"authorization", "Basic " + base::Base64Encode(credentials), true}};
    std::vector<std::uint8_t> block;
    EXPECT_TRUE(enc_.Encode(fields, block));
    // Stream 1 is the first a client may open, and the number is fixed, so one object can make one
    // request. The stream is left open on our side because the capsules travel on it.
    EXPECT_TRUE(fr_.WriteHeaders(1, false, true, block));
    for (int i = 0; i < 10; ++i) {
      auto f = fr_.ReadFrame();
      if (!f) break;
      if ((*f)->type == http2::FrameType::kHeaders) {
        return {{(*f)->headers.fields.begin(), (*f)->headers.fields.end()},
                (*f)->Has(http2::kFlagEndStream)};
      }
    }
    ADD_FAILURE() << "no response";
    return {};
  }

  http2::Framer& Framer() { return fr_; }

 private:
  net::Conn& c_;
  http2::Framer fr_;
  http2::Encoder enc_;
};

// The tunnel's stream as a byte stream, for the capsule reader.
class DataStream final : public net::Conn {
 public:
  explicit DataStream(H2Client& h) : h_(h) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Frames other than DATA, and empty DATA frames, keep the loop going. A new frame is taken
    // only when the last one is used up, so nothing is overwritten. With 10 bytes pending and room
    // for 4, this call returns 4 and leaves 6 for the next.
    while (pending_.empty()) {
      auto f = h_.Framer().ReadFrame();
      if (!f) return base::Fail(f.error());
      if ((*f)->type == http2::FrameType::kData)
        pending_.assign((*f)->data.begin(), (*f)->data.end());
    }
    std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
    return n;
  }
  base::Result<void> Write(std::span<const std::uint8_t> buf) override {
    return h_.Framer().WriteData(1, false, buf);
  }
  // Closing does nothing here, as the connection belongs to the test. The deadline set in Connect
  // still limits the reads and writes underneath.
  base::Result<void> Close() override { return base::Ok(); }
  void SetDeadline(net::Deadline) override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}

 private:
  H2Client& h_;
  std::vector<std::uint8_t> pending_;
};

TEST_F(ServerTest, HTTP2ExtendedConnect) {
  Options o = Base();
  Start(o);
  auto c = Connect({"h2"});
  ASSERT_EQ(c->NegotiatedProtocol(), "h2");
  H2Client h(*c);
  auto settings = h.Open();
  bool extended = false;
  // A client may send :protocol only after the server has announced this setting with the value 1.
  for (auto s : settings)
    extended |= s.id == http2::SettingID::kEnableConnectProtocol && s.value == 1;
  EXPECT_TRUE(extended);
  auto [fields, end] = h.Request("alice:secret");
  // The stream must stay open after the headers, since the tunnel's capsules follow on it.
  EXPECT_FALSE(end);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].value, "200");
  EXPECT_EQ(fields[1].name, "capsule-protocol");
  EXPECT_EQ(fields[1].value, "?1");
  DataStream stream(h);
  net::BufReader r(stream);
  ExpectTunnel(stream, r, o);
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Protocol, "h2");
  EXPECT_EQ(reqs[0].Path, kPath);
}

TEST_F(ServerTest, HTTP2RefusalsAndMissingExtendedConnect) {
  Options o = Base();
  o.RefuseStatus = 308;
  o.MovedURL = "https://example.net/new";
  o.ExtendedConnect = false;
  Start(o);
  auto c = Connect({"h2"});
  H2Client h(*c);
  // With ExtendedConnect off the setting must be absent, not merely 0. The request is sent all the
  // same, to see the refusal.
  for (auto s : h.Open()) EXPECT_NE(s.id, http2::SettingID::kEnableConnectProtocol);
  auto [fields, end] = h.Request("alice:secret");
  // A refusal has no body, so the headers end the stream. The field name is in lower case, as
  // HTTP/2 demands, unlike the HTTP/1.1 form checked above.
  EXPECT_TRUE(end);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].value, "308");
  EXPECT_EQ(fields[1].name, "connect-ip-moved");
  EXPECT_EQ(fields[1].value, "https://example.net/new");
}

// A client that grants no window and then ends its stream: the tunnel ends,
// although a later step still waits for room to send.
TEST_F(ServerTest, HTTP2StreamEndedByTheClientEndsATunnelWaitingForWindow) {
  Options o = Base();
  // 5 << 20 is 5242880 bytes, far more than can leave through a window of 0, so the second step
  // finds the first still unsent.
  o.Later = {Step{.Delay = 0ms, .Send = {.Raw = std::vector<std::uint8_t>(5 << 20, 0x41)}},
             Step{.Delay = 0ms, .Send = {.Raw = std::vector<std::uint8_t>(16, 0x41)}}};
  Start(o);
  auto c = Connect({"h2"});
  ASSERT_EQ(c->NegotiatedProtocol(), "h2");
  H2Client h(*c);
  // A window of 0 holds back DATA but not HEADERS, so the 200 still arrives while the capsules are
  // stuck.
  h.Open(0);
  auto [fields, end] = h.Request("alice:secret");
  ASSERT_FALSE(fields.empty());
  ASSERT_EQ(fields[0].value, "200");
  for (int i = 0; i < 2000 && server_->OpenTunnels() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->OpenTunnels(), 1);
  std::this_thread::sleep_for(300ms);  // the steps fill the queue and wait
  // An empty DATA frame that ends the stream uses no window itself. It must wake the waiting
  // sender, or the tunnel would stay open and the last check would fail after about 10 s.
  ASSERT_TRUE(h.Framer().WriteData(1, true, {}));
  for (int i = 0; i < 2000 && server_->OpenTunnels() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->OpenTunnels(), 0);
}

}  // namespace
}  // namespace connectipserver
