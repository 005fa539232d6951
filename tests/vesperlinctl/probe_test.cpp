// The probe against the test server on the loopback: sessions over every
// transport with the assignment and pings, refusals, moves, a server that
// never routes, lost and too-big pings, the JSON form and the flags.
#include "vesperlinctl/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "packet/packet.h"
#include "support/addrs.h"
#include "support/temp_dir.h"
#include "support/testserver.h"

namespace vesperlinctl {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kPassword = "hunter2-very-secret";

using testaddrs::A;
using testaddrs::P;

connectipserver::Assignment Assigned() {
  connectipserver::Assignment a;
  a.Addresses = {{.RequestID = 0, .Prefix = P("fd00::2/128")},
                 {.RequestID = 0, .Prefix = P("10.0.0.2/32")}};
  a.Routes = {{.Start = A("10.0.0.0"), .End = A("10.255.255.255"), .Protocol = 0},
              {.Start = A("192.168.1.1"), .End = A("192.168.1.6"), .Protocol = 0},
              {.Start = A("172.16.0.0"), .End = A("172.16.255.255"), .Protocol = 6}};
  capsule::Nameserver plain;
  plain.Priority = 2;
  plain.IPv4 = {A("10.0.0.53")};
  capsule::Nameserver doh;
  doh.Priority = 1;
  doh.IPv6 = {A("fd00::53")};
  doh.AuthDomain = "dns.example";
  doh.Params = {{1, {2, 'h', '3'}}, {7, {'/', 'd', 'q', '{', '?', 'd', 'n', 's', '}'}}};
  a.DNS = {{.Nameservers = {plain, doh}, .InternalDomains = {}, .SearchDomains = {}}};
  return a;
}

// What one run of the command printed.
struct Output {
  int code = -1;
  std::string out, err;
};

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers) << servers.error().Message();
    servers->Password = kPassword;
    servers->Initial = Assigned();
    ASSERT_TRUE(servers->WriteFiles(dir.string()));
  }

  std::unique_ptr<connectipserver::Server> StartServer(connectipserver::Options o = {}) {
    auto s = servers->Start(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // A tunnel file for the URL trusting the test CA; returns its path.
  std::string TunnelFile(const std::string& url, const std::string& password = kPassword) {
    const auto path = (dir / "probe.conf").string();
    std::ofstream f(path);
    f << "[Interface]\n[Server]\nURL = " << url << "\nClient = alice\nPassword = " << password
      << "\nCA = " << (dir / "ca.pem").string() << "\n";
    return path;
  }

  ProbeOptions Options(const std::string& file, client::Transport t) {
    ProbeOptions o;
    o.File = file;
    o.Transport = t;
    o.Timeout = 10s;
    o.Interval = 10ms;
    o.ReplyWait = 5s;
    return o;
  }

  Output Run(const ProbeOptions& o) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Output r;
    r.code = RunProbe(o, base::Context::Background(), out, err);
    r.out = readAll(out);
    r.err = readAll(err);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPassword)));
    return r;
  }

  testsupport::TempDir dir{"probe_test"};
  base::Result<testserver::Servers> servers = testserver::Servers::New();
};

TEST_F(ProbeTest, ReportsTheSessionAndPingsOverEveryTransport) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  const auto file = TunnelFile(server->URL());
  struct Case {
    client::Transport transport;
    std::string target, source;
  };
  const Case cases[] = {
      {client::Transport::H1, "10.0.0.1", "10.0.0.2"},
      {client::Transport::H2, "fd00::1", "fd00::2"},
      {client::Transport::H3, "10.0.0.1", "10.0.0.2"},
      {client::Transport::H3, "fd00::1", "fd00::2"},
  };
  for (const auto& c : cases) {
    const std::string t(c.transport.String());
    SCOPED_TRACE(t + " " + c.target);
    auto o = Options(file, c.transport);
    o.Ping = A(c.target.c_str());
    o.Count = 2;
    auto r = Run(o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("server:     " + server->Addr().String() + "\n"));
    EXPECT_THAT(r.out, HasSubstr("transport:  " + t + "\n"));
    EXPECT_THAT(r.out, HasSubstr("ready in:   "));
    EXPECT_THAT(r.out, HasSubstr("addresses:  fd00::2/128 10.0.0.2/32\n"));
    EXPECT_THAT(r.out, HasSubstr("route:      10.0.0.0-10.255.255.255 = 10.0.0.0/8\n"));
    EXPECT_THAT(r.out, HasSubstr("route:      192.168.1.1-192.168.1.6 = 192.168.1.1/32 "
                                 "192.168.1.2/31 192.168.1.4/31 192.168.1.6/32\n"));
    EXPECT_THAT(r.out,
                HasSubstr("route:      172.16.0.0-172.16.255.255 protocol 6 only, not routed\n"));
    EXPECT_THAT(r.out, HasSubstr("installs:   10.0.0.0/8 192.168.1.1/32 192.168.1.2/31 "
                                 "192.168.1.4/31 192.168.1.6/32\n"));
    EXPECT_THAT(r.out,
                HasSubstr("dns server: priority 2, dns, addresses 10.0.0.53\n"
                          "dns server: priority 1, https, path \"/dq{?dns}\", name dns.example, "
                          "addresses fd00::53\n"));
    EXPECT_THAT(r.out, HasSubstr("PING " + c.target + " from " + c.source + ": 56 data bytes\n"));
    EXPECT_THAT(r.out, HasSubstr("reply from " + c.target + ": seq=1 time="));
    EXPECT_THAT(r.out, HasSubstr("reply from " + c.target + ": seq=2 time="));
    EXPECT_THAT(r.out, HasSubstr("2 packets transmitted, 2 received, 0% packet loss\n"
                                 "round-trip min/avg/max = "));
  }
}

TEST_F(ProbeTest, ReportsADNSOfferThatComesAfterTheRoutes) {
  connectipserver::Options o;
  o.Initial = Assigned();
  o.Later = {{.Delay = std::chrono::milliseconds(50), .Send = {.DNS = o.Initial.DNS}}};
  o.Initial.DNS.reset();
  auto server = StartServer(std::move(o));
  ASSERT_TRUE(server);
  const auto file = TunnelFile(server->URL());
  for (client::Transport t :
       {client::Transport::H1, client::Transport::H2, client::Transport::H3}) {
    SCOPED_TRACE(std::string(t.String()));
    auto r = Run(Options(file, t));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("dns server: priority 2, dns, addresses 10.0.0.53\n"));
  }
}

TEST_F(ProbeTest, FailuresUseTheSystemsMessages) {
  connectipserver::Options moved;
  moved.RefuseStatus = 308;
  moved.MovedURL = "https://127.0.0.1:1/elsewhere";
  connectipserver::Options silent;
  silent.Initial.Addresses =
      std::vector<capsule::AssignedPrefix>{{.RequestID = 0, .Prefix = P("10.0.0.2/32")}};
  silent.Initial.Hangup = true;
  struct Case {
    std::string name;
    connectipserver::Options server;
    std::string password;
    client::Transport transport;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"refused",
       {},
       "wrong",
       client::Transport::H2,
       "the server answered like a website: wrong credentials, user or URL (status 401)"});
  cases.push_back({"refused over h3", {}, "wrong", client::Transport::H3, "(status 401)"});
  cases.push_back({"moved", moved, kPassword, client::Transport::H1,
                   "the network moved to https://127.0.0.1:1/elsewhere"});
  cases.push_back({"no routes", silent, kPassword, client::Transport::H2,
                   "waiting for addresses and routes: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server);
    ASSERT_TRUE(server);
    auto r = Run(Options(TunnelFile(server->URL(), c.password), c.transport));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.out, HasSubstr("server:     " + server->Addr().String() + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("transport:")));
  }
}

TEST_F(ProbeTest, AutomaticDialFailuresAreJoinedPerTransport) {
  // Nothing listens on the port once the server is gone.
  std::string url;
  {
    auto server = StartServer();
    ASSERT_TRUE(server);
    url = server->URL();
  }
  auto o = Options(TunnelFile(url), client::Transport::Auto);
  auto r = Run(o);
  EXPECT_EQ(r.code, 1);
  // One line per failed attempt, in the order they failed.
  auto lines = base::Split(r.err, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  EXPECT_THAT(lines, testing::UnorderedElementsAre(testing::StartsWith("h3: "),
                                                   testing::StartsWith("tcp: ")));
}

TEST_F(ProbeTest, FollowsAMoveOnlyWhenAsked) {
  auto move = servers->StartMove();
  ASSERT_TRUE(move) << move.error().Message();
  auto& [old, target] = *move;

  auto opts = Options(TunnelFile(old->URL()), client::Transport::H2);
  auto r = Run(opts);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "the network moved to " + target->URL() + "\n");

  opts.Follow = true;
  r = Run(opts);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("moved to:   " + target->URL() +
                               "\nserver:     " + target->Addr().String() + "\ntransport:  h2\n"));
}

TEST_F(ProbeTest, LostAndTooBigPingsFailTheProbe) {
  connectipserver::Options quiet;
  quiet.Echo = false;
  connectipserver::Options tooBig;
  tooBig.OnPacket = [](std::span<const std::uint8_t> p, const connectipserver::ReplyFunc& reply) {
    (void)reply(packet::TooBig(p, 1280));
  };
  struct Case {
    std::string name;
    connectipserver::Options server;
    std::string target, line, summary;
  };
  const Case cases[] = {
      {"lost", quiet, "10.0.0.1", "seq=2: timeout\n",
       "2 packets transmitted, 0 received, 100% packet loss\n"},
      {"too big", tooBig, "10.0.0.1", "seq=2: packet too big (mtu 1280)\n",
       "2 packets transmitted, 0 received, 2 too big, 100% packet loss\n"},
      {"too big v6", tooBig, "fd00::1", "seq=2: packet too big (mtu 1280)\n",
       "2 packets transmitted, 0 received, 2 too big, 100% packet loss\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server);
    ASSERT_TRUE(server);
    auto o = Options(TunnelFile(server->URL()), client::Transport::H2);
    o.Ping = A(c.target.c_str());
    o.Count = 2;
    o.ReplyWait = 200ms;
    auto r = Run(o);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_THAT(r.out, HasSubstr(c.summary));
  }
}

TEST_F(ProbeTest, PingingAFamilyWithoutAnAddressFails) {
  connectipserver::Options v4only;
  v4only.Initial = Assigned();
  v4only.Initial.Addresses->erase(v4only.Initial.Addresses->begin());
  auto server = StartServer(std::move(v4only));
  ASSERT_TRUE(server);
  auto o = Options(TunnelFile(server->URL()), client::Transport::H2);
  o.Ping = A("fd00::1");
  auto r = Run(o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no assigned IPv6 address to ping fd00::1 from\n");
}

TEST_F(ProbeTest, JSONHoldsTheSameReport) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto o = Options(TunnelFile(server->URL()), client::Transport::H2);
  o.JSON = true;
  o.Ping = A("10.0.0.1");
  o.Count = 1;
  auto r = Run(o);
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["server"], server->Addr().String());
  EXPECT_EQ(j["transport"], "h2");
  EXPECT_TRUE(j["ready_ms"].is_number());
  EXPECT_EQ(j["addresses"], nlohmann::json::array({"fd00::2/128", "10.0.0.2/32"}));
  EXPECT_EQ(j["routes"][0], nlohmann::json::parse(R"({"start":"10.0.0.0","end":"10.255.255.255",
      "protocol":0,"prefixes":["10.0.0.0/8"]})"));
  EXPECT_EQ(j["routes"][2]["prefixes"], nlohmann::json::array());
  EXPECT_EQ(j["installed"].size(), 5u);
  EXPECT_EQ(j["dns"][1], nlohmann::json::parse(R"({"priority":1,"ipv4":[],"ipv6":["fd00::53"],
      "name":"dns.example","protocol":"https","path":"/dq{?dns}"})"));
  EXPECT_EQ(j["ping"]["source"], "10.0.0.2");
  EXPECT_EQ(j["ping"]["echoes"][0]["result"], "reply");
  EXPECT_EQ(j["ping"]["received"], 1);
  EXPECT_EQ(j["ping"]["loss_percent"], 0);
  EXPECT_FALSE(j.contains("error"));

  o.File = TunnelFile(server->URL(), "wrong");
  r = Run(o);
  EXPECT_EQ(r.code, 1);
  j = nlohmann::json::parse(r.out);
  EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("(status 401)"));
  EXPECT_FALSE(j.contains("transport"));
}

// A server's text with bytes that are not UTF-8 and terminal controls: the
// JSON form replaces what is not UTF-8 and stays one line of valid JSON, the
// text form shows what does not print as escapes, so nothing reaches the
// terminal raw.
TEST_F(ProbeTest, ServerTextWithBadBytesIsPrintedSafely) {
  const std::string badName = "dns\xff\x1b[2J.example";
  connectipserver::Options named;
  named.Initial = Assigned();
  (*named.Initial.DNS)[0].Nameservers[1].AuthDomain = badName;
  connectipserver::Options moved;
  moved.RefuseStatus = 308;
  moved.MovedURL = "https://\xff\xc2\x9b.example";
  struct Case {
    std::string name;
    connectipserver::Options server;
    client::Transport transport;
    std::string jsonMember, jsonWant, text;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"dns name over h2", named, client::Transport::H2, "name", "dns" + fffd + "\x1b[2J.example",
       R"(, name dns\xff\x1b[2J.example, )"},
      {"dns name over h3", named, client::Transport::H3, "name", "dns" + fffd + "\x1b[2J.example",
       R"(, name dns\xff\x1b[2J.example, )"},
      {"moved over h1", moved, client::Transport::H1, "error",
       "the network moved to https://" + fffd + "\xc2\x9b.example",
       R"(the network moved to https://\xff\u009b.example)"},
      {"moved over h2", moved, client::Transport::H2, "error",
       "the network moved to https://" + fffd + "\xc2\x9b.example",
       R"(the network moved to https://\xff\u009b.example)"},
      {"moved over h3", moved, client::Transport::H3, "error",
       "the network moved to https://" + fffd + "\xc2\x9b.example",
       R"(the network moved to https://\xff\u009b.example)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server);
    ASSERT_TRUE(server);
    auto o = Options(TunnelFile(server->URL()), c.transport);
    o.JSON = true;
    auto r = Run(o);
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
    if (c.jsonMember == "name") {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(j["dns"][1]["name"], c.jsonWant);
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(j["error"], c.jsonWant);
    }

    o.JSON = false;
    r = Run(o);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.text));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("\x1b"))) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("\xff"))) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("\xc2\x9b"))) << r.out << r.err;
  }
}

TEST(ProbeArgs, Flags) {
  auto o = ParseProbeArgs({"-transport", "h3", "--ping=fd00::1", "-count", "5", "-timeout=1m30s",
                           "-json", "-follow=false", "t.conf"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Transport, client::Transport::H3);
  EXPECT_EQ(o->Ping, A("fd00::1"));
  EXPECT_EQ(o->Count, 5);
  EXPECT_EQ(o->Timeout, 90s);
  EXPECT_TRUE(o->JSON);
  EXPECT_FALSE(o->Follow);
  EXPECT_EQ(o->File, "t.conf");

  o = ParseProbeArgs({"-timeout", "1.5s", "t.conf"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Timeout, 1500ms);
  EXPECT_FALSE(o->Transport);
  EXPECT_EQ(o->Count, 3);

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{}, "want one tunnel file"},
      {{"a.conf", "b.conf"}, "want one tunnel file"},
      {{"-x", "a.conf"}, "unknown flag -x"},
      {{"a.conf", "-json"}, "want one tunnel file"},
      {{"-count"}, "flag -count needs a value"},
      {{"-count", "0", "a.conf"}, "-count: want a number from 1, got \"0\""},
      {{"-transport", "h4", "a.conf"},
       "-transport: unknown transport \"h4\": use auto, h3, h2 or h1"},
      {{"-timeout", "10", "a.conf"}, "-timeout: invalid duration \"10\""},
      {{"-json=maybe", "a.conf"}, "-json: invalid boolean value \"maybe\""},
  };
  for (const auto& [args, want] : bad) {
    auto r = ParseProbeArgs(args);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace vesperlinctl
