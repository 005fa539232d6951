// The JSON forms of the engine's state, status and counters.
#include "engine/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/fmt.h"
#include "helpers.h"

namespace enginetest {
namespace {

using Json = nlohmann::ordered_json;

// Each name must survive the round trip: String gives the text, ParseState turns it back, and the
// JSON form is that same text in quotes.
TEST(StateText, NamesAndParsing) {
  const std::pair<engine::State, std::string> names[] = {
      {engine::State::kDisconnected, "disconnected"},
      {engine::State::kConnecting, "connecting"},
      {engine::State::kConnected, "connected"},
      {engine::State::kReconnecting, "reconnecting"},
      {engine::State::kRefused, "refused"},
      {engine::State::kStopped, "stopped"},
  };
  for (const auto& [state, text] : names) {
    EXPECT_EQ(engine::String(state), text);
    EXPECT_EQ(engine::ParseState(text).value(), state);
    EXPECT_EQ(Json(state).dump(), "\"" + text + "\"");
  }
  // A value outside the enum still prints, as its number in brackets, but the loop below shows
  // that ParseState rejects such text. Matching is exact: a capital letter, a trailing space and
  // the empty string are refused too.
  EXPECT_EQ(engine::String(static_cast<engine::State>(9)), "state(9)");
  for (const char* bad : {"Connected", "", "state(2)", "connected "}) {
    auto r = engine::ParseState(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown state " + base::Quote(bad));
  }
}

// Only the state is set, yet "since" is written as well: a zero time appears as year 1 instead of
// being left out like the other empty members.
TEST(StatusJSON, EmptyValuesAreLeftOut) {
  engine::Status s;
  s.State = engine::State::kConnecting;
  EXPECT_EQ(Json(s).dump(), R"({"state":"connecting","since":"0001-01-01T00:00:00Z"})");
}

TEST(StatusJSON, EveryMemberInOrderWithFractionalTimes) {
  using namespace std::chrono;
  const engine::Time t = sys_days{2024y / 5 / 6} + 7h + 8min + 9s + nanoseconds(123456789);
  engine::Status s;
  s.State = engine::State::kReconnecting;
  s.Since = t;
  s.Server = netip::AddrPort(A("2001:db8::1"), 443);
  s.Interface = "eth0";
  s.Transport = "h3";
  s.Device = "tun0";
  s.Addresses = {P("10.8.0.2/32"), P("fd00::2/128")};
  s.Routes = {P("0.0.0.0/1"), P("128.0.0.0/1")};
  s.DNS = {A("10.8.0.53")};
  s.LastError = "session ended: boom";
  // 9.123456789 s plus 1.5 s is 10.623456789 s, hence the fraction 623456789 expected below.
  s.NextRetry = t + 1500ms;
  s.MovedTo = "https://b.example/net";
  // Json is the ordered variant, which keeps members as they were inserted, so the key list checks
  // the order of writing too.
  const Json j = s;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "since", "server", "interface", "transport",
                                            "device", "addresses", "routes", "dns", "last_error",
                                            "next_retry", "moved_to"}));
  EXPECT_EQ(j["server"], "[2001:db8::1]:443");
  EXPECT_EQ(j["addresses"].dump(), R"(["10.8.0.2/32","fd00::2/128"])");
  EXPECT_EQ(j["dns"].dump(), R"(["10.8.0.53"])");
  EXPECT_EQ(j["last_error"], "session ended: boom");
  // Local time with its offset: the fraction does not depend on the zone.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d+)(Z|[+-]\d\d:\d\d))");
  std::smatch m;
  // The matches in m refer into the string that was matched, so both texts are held in named
  // variables that outlive the checks on m[1].
  const std::string since = j["since"], next = j["next_retry"];
  ASSERT_TRUE(std::regex_match(since, m, rfc3339)) << since;
  EXPECT_EQ(m[1], "123456789");
  ASSERT_TRUE(std::regex_match(next, m, rfc3339)) << next;
  EXPECT_EQ(m[1], "623456789");
}

TEST(StatsJSON, DropsAppearOnlyWhenSomeAreCounted) {
  engine::Stats s;
  s.RxBytes = 1000;
  s.RxPackets = 10;
  EXPECT_EQ(Json(s).dump(),
            R"({"rx_bytes":1000,"rx_packets":10,"tx_bytes":0,"tx_packets":0,"dropped":0})");
  // The total is set by hand from Drops.Total(), 2 + 1 = 3. Inside "drops" the reasons still at
  // zero are omitted, while the outer "dropped" is written even at zero.
  s.Drops.Malformed = 2;
  s.Drops.DeviceWrite = 1;
  s.Dropped = s.Drops.Total();
  s.DirectPackets = 4;
  EXPECT_EQ(Json(s).dump(),
            R"({"rx_bytes":1000,"rx_packets":10,"tx_bytes":0,"tx_packets":0,"dropped":3,)"
            R"("drops":{"malformed":2,"device_write":1},"direct_packets":4})");
  // Five different values make a swapped pair of members show up in the JSON; their sum is 15.
  engine::Drops all{1, 2, 3, 4, 5};
  EXPECT_EQ(all.Total(), 15u);
  EXPECT_EQ(Json(all).dump(),
            R"({"not_ours":1,"disconnected":2,"session_ending":3,"malformed":4,"device_write":5})");
}

}  // namespace
}  // namespace enginetest
