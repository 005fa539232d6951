// The frames of vesperlinctl watch, from the model's state.
#include "vesperlinctl/watch.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "i18n/i18n.h"

namespace vesperlinctl {
namespace {

// The current language outlives a test, so it is set to English on both sides of each one. Frames
// ends in zh-Hant, and without the reset its Chinese texts would carry over into a later test.
class WatchFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::Set("en"); }
  void TearDown() override { i18n::Set("en"); }
};

ringlog::Record record(std::uint64_t seq, std::string msg, ringlog::AttrMap attrs = {}) {
  using namespace std::chrono;
  // The sequence number doubles as the seconds past 17:30:00, so record 2 prints 17:30:02 in
  // whatever zone the test runs. At UTC+8 it is stored as 09:30:02 UTC.
  const sys_seconds wall = sys_days{2026y / December / 16} + 17h + 30min + seconds(seq);
  ringlog::Record r;
  r.Seq = seq;
  r.Time = wall - base::LocalUTCOffset(wall);  // shown as that local time
  r.Msg = std::move(msg);
  if (!attrs.empty()) r.Attrs = std::make_shared<ringlog::AttrMap>(std::move(attrs));
  return r;
}

model::State connectedOffice() {
  model::State st;
  st.Conn = model::Conn::kOnline;
  st.Tunnels = {{"home", false, true}, {"office", true, false}};
  ipc::Status s;
  s.Tunnel = "office";
  s.Engine.State = engine::State::kConnected;
  s.Engine.Transport = "h2";
  s.Engine.Server = *netip::AddrPort::Parse("10.99.0.1:8443");
  s.Engine.Addresses = {*netip::Prefix::Parse("10.0.0.2/32")};
  st.Status = s;
  // The list is filled after Status is assigned, since that assignment replaces the whole record,
  // its list included. The entry is a plain copy of s with an empty list of its own.
  st.Status.Active = {s};
  st.Stats.RxBytes = 4096;
  st.Stats.TxBytes = 512;
  return st;
}

TEST_F(WatchFrameTest, Frames) {
  model::State unavailable;
  unavailable.Conn = model::Conn::kUnavailable;
  // The raw escape byte must come out as the four visible characters \x1b, so that the terminal
  // does not act on it.
  unavailable.Err = "dial unix /run/x.sock: no such file or directory\x1b[2J";

  model::State denied;
  denied.Conn = model::Conn::kDenied;

  model::State empty;
  empty.Conn = model::Conn::kOnline;

  const std::vector<ringlog::Record> logs = {
      record(1, "service started"), record(2, "dialing", {{"tunnel", "office"}}),
      record(3, "tunnel connected", {{"tunnel", "office"}, {"transport", "h2"}})};

  struct {
    const char* name;
    model::State st;
    std::size_t logLines;
    std::string want;
  } cases[] = {
      {"connected", connectedOffice(), 2,
       "office: connected (HTTP/2)\n"
       "Tunnels\n"
       "  [ ] home\n"
       "  [x] office  connected\n"
       "      Status: Connected (HTTP/2)\n"
       "      Server: 10.99.0.1:8443\n"
       "      Addresses: 10.0.0.2/32\n"
       "      Transfer: 4.0 KiB received, 512 B sent\n"
       "Recent log\n"
       "  2026-12-16 17:30:02  INFO  dialing tunnel=office\n"
       "  2026-12-16 17:30:03  INFO  tunnel connected transport=h2 tunnel=office\n"},
      {"no tunnels, the whole log", empty, 10,
       "Disconnected\n"
       "Tunnels\n"
       "  No tunnels yet\n"
       "Recent log\n"
       "  2026-12-16 17:30:01  INFO  service started\n"
       "  2026-12-16 17:30:02  INFO  dialing tunnel=office\n"
       "  2026-12-16 17:30:03  INFO  tunnel connected transport=h2 tunnel=office\n"},
      {"service gone", unavailable, 0,
       "The Vesperlin Service is not running\n"
       "  dial unix /run/x.sock: no such file or directory\\x1b[2J\n"},
      {"denied", denied, 0,
       "You may not use the Vesperlin Service\n"
       "Tunnels\n"
       "  Ask an administrator to add you to \"vesperlin Users\"\n"},
  };
  // One log of three records serves all the cases. A limit of 2 keeps the newest two and drops
  // "service started", 10 shows all three, and 0 leaves out the "Recent log" heading as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WatchFrame(c.st, logs, c.logLines), c.want);
  }

  // With no records the heading is left out too, even though the limit is 10.
  i18n::Set("zh-Hant");
  EXPECT_EQ(WatchFrame(connectedOffice(), {}, 10),
            "office：已連線 (HTTP/2)\n"
            "通道\n"
            "  [ ] home\n"
            "  [x] office  已連線\n"
            "      狀態：已連線 (HTTP/2)\n"
            "      伺服器：10.99.0.1:8443\n"
            "      位址：10.0.0.2/32\n"
            "      流量：已接收 4.0 KiB，已傳送 512 B\n");
}

TEST(WatchCommand, Recognised) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(IsWatchCommand(V{"watch"}));
  // The value after -socket is skipped when looking for the command, so "watch" is found behind
  // it. A lone -socket leaves no command to find.
  EXPECT_TRUE(IsWatchCommand(V{"-socket", "/tmp/s", "watch", "-once"}));
  EXPECT_FALSE(IsWatchCommand(V{"status"}));
  EXPECT_FALSE(IsWatchCommand(V{"-socket"}));

  // Bad usage ends at once, before any connection.
  for (const V& bad : {V{"watch", "-log", "x"}, V{"watch", "-log", "2001"}, V{"watch", "-lang"},
                       V{"watch", "-fast"}}) {
    // One temporary file takes both output streams, which keeps the usage messages out of the
    // test's own output.
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(Watch(bad, base::Context::Background(), sink, sink), 2) << bad.back();
    std::fclose(sink);
  }
}

}  // namespace
}  // namespace vesperlinctl
