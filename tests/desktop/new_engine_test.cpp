// NewEngine on this platform: Linux devices have as many queues as asked
// for and sockets may carry a firewall mark; Windows devices have one queue
// (more are refused with a warning) and a mark is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/host.h"
#include "slog/recorder.h"

namespace desktop {
namespace {

// The name is not part of the text, so it is set here; it becomes the host's Name. The result is a
// copy that each test may change.
conf::Config parse(const char* text) {
  auto c = conf::Parse(text);
  EXPECT_TRUE(c) << c.error().Message();
  c->Name = "office";
  return *c;
}

// Shared by the tests, which change one field at a time. It sets no Mark, so the host's mark is
// expected to be 0.
constexpr const char* kFile = R"([Interface]
MTU = 1400
Queues = 4
BindInterface = eth9
DNS = 10.20.0.53

[Server]
URL = https://vpn.example.com/office
Client = alice
Password = from the file
Transport = h2
AllowedRoutes = 10.20.0.0/16
)";

TEST(NewEngine, BuildsTheEngineAndItsHost) {
  auto rec = std::make_shared<slog::Recorder>();
  auto e = NewEngine(parse(kFile), "", true, slog::Logger(rec));
  ASSERT_TRUE(e) << e.error().Message();
  const engine::Engine& eng = **e;
  EXPECT_EQ(eng.Dialer.Server, "https://vpn.example.com/office");
  EXPECT_EQ(eng.Dialer.Client, "alice");
  EXPECT_EQ(eng.Dialer.Password, "from the file");
  EXPECT_EQ(eng.Dialer.Transport.String(), "h2");
  EXPECT_EQ(eng.MTU, 1400);
  EXPECT_EQ(eng.OwnDNS, std::vector<netip::Addr>{*netip::Addr::Parse("10.20.0.53")});
  EXPECT_EQ(eng.AllowedRoutes, std::vector<netip::Prefix>{*netip::Prefix::Parse("10.20.0.0/16")});

  // The engine holds its host through a base type; the cast reaches the fields of the concrete
  // Host and gives null for any other kind.
  auto* host = dynamic_cast<Host*>(eng.Host.get());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Name, "office");
  EXPECT_EQ(host->Interface, "eth9");
  EXPECT_EQ(host->Mark, 0u);
#ifdef _WIN32
  // Asking for 4 queues is not an error here: the number drops to 1, and the single warning
  // carries the 4 that was asked for.
  EXPECT_EQ(host->Queues, 1);
  auto warned = rec->Find("Queues: this platform's TUN devices have one queue; using 1");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Find("queues")->Int64(), 4);
  EXPECT_EQ(rec->Records().size(), 1u);
#else
  EXPECT_EQ(host->Queues, 4);
  EXPECT_TRUE(rec->Records().empty());
#endif
  // One queue, or none given, is never worth a warning.
  for (int queues : {0, 1}) {
    // A fresh recorder for each round, so that a warning can be traced to the queue count that
    // caused it.
    auto quiet = std::make_shared<slog::Recorder>();
    conf::Config one = parse(kFile);
    one.Queues = queues;
    auto e1 = NewEngine(one, "", true, slog::Logger(quiet));
    ASSERT_TRUE(e1) << e1.error().Message();
    // A count of 0 is raised to 1, so the host has a usable number even when none was given.
    EXPECT_EQ(dynamic_cast<Host*>((*e1)->Host.get())->Queues, 1);
    EXPECT_TRUE(quiet->Records().empty()) << queues;
  }

  // A password passed in wins over the one in the file. The logger may be left out.
  auto over = NewEngine(parse(kFile), "override", true, std::nullopt);
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)->Dialer.Password, "override");
}

TEST(NewEngine, Refusals) {
  conf::Config noPassword = parse(kFile);
  noPassword.Password = "";
  auto e = NewEngine(noPassword, "", true, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(kNoPassword));
  EXPECT_EQ(e.error().Message(), "no password");
  // The refusal is about having no password at all: one given as an argument makes up for the one
  // missing from the configuration.
  EXPECT_TRUE(NewEngine(noPassword, "given", true, std::nullopt));

  conf::Config invalid = parse(kFile);
  invalid.MTU = 10;
  auto bad = NewEngine(invalid, "", true, std::nullopt);
  ASSERT_FALSE(bad);
  // NewEngine passes on the error of Validate() unchanged. Comparing with that call keeps the
  // wording out of this test.
  EXPECT_EQ(bad.error().Message(), invalid.Validate().error().Message());

  conf::Config marked = parse(kFile);
  // The mark is where the platforms part: Windows refuses the whole configuration, naming the
  // section and key, while elsewhere 0x1c0 reaches the host unchanged.
  marked.Mark = 0x1c0;
  auto m = NewEngine(marked, "", true, std::nullopt);
#ifdef _WIN32
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "[Interface] Mark: firewall marks are supported on Linux only");
#else
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(dynamic_cast<Host*>((*m)->Host.get())->Mark, 0x1c0u);
#endif
}

}  // namespace
}  // namespace desktop
