// The client's reading of results and events: what the service writes reads
// back to the same records, and values of the wrong kind fail.
#include "ipc/decode.h"

#include <gtest/gtest.h>

#include "engine/json.h"
#include "netip/netip.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;

// Fills the fields with distinct values, so that one lost or mixed up on the way through JSON
// shows in the comparison.
engine::Status connected() {
  engine::Status s;
  s.State = engine::State::kConnected;
  // The odd nanoseconds make sure the fraction of a second survives being written as text and read
  // back, not just the date.
  s.Since = engine::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 123456789ns);
  s.Server = *netip::AddrPort::Parse("[2001:db8::1]:443");
  s.Interface = "eth0";
  s.Transport = "h3";
  s.Device = "office";
  s.Addresses = {*netip::Prefix::Parse("10.0.0.2/32"), *netip::Prefix::Parse("fd00::2/128")};
  s.Routes = {*netip::Prefix::Parse("10.0.0.0/8")};
  s.DNS = {*netip::Addr::Parse("10.0.0.53")};
  s.MovedTo = "https://new.example.com/";
  return s;
}

TEST(Decode, StatusReadsBackWhatTheServiceWrites) {
  Status one{.Tunnel = "office", .Engine = connected(), .Active = {}, .Conflicts = {}};
  // Conflicts are kept as raw JSON objects, so they are compared as such and not field by field.
  one.Conflicts.push_back(Json{{"route", "10.0.0.0/8"}, {"with", "lab"}, {"other", "10.1.0.0/16"}});
  Status two{.Tunnel = "lab", .Engine = {}, .Active = {}, .Conflicts = {}};
  two.Engine.State = engine::State::kReconnecting;
  two.Engine.LastError = "dial: timeout";
  two.Engine.NextRetry = engine::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 2));
  // Copied before Active is filled, so the entries placed in it have empty Active lists of their
  // own and the nesting stops at one level.
  Status top = one;
  top.Active = {one, two};

  auto got = DecodeStatus(Json(top));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Tunnel, "office");
  EXPECT_EQ(got->Engine, top.Engine);
  ASSERT_EQ(got->Active.size(), 2u);
  EXPECT_EQ(got->Active[1].Engine, two.Engine);
  EXPECT_EQ(got->Active[0].Conflicts, one.Conflicts);
  // The zero times of a fresh status read back as zero.
  auto zero = DecodeStatus(Json(Status{}));
  ASSERT_TRUE(zero) << zero.error().Message();
  // A fresh status has unset times and addresses; these must not turn into some real time or a
  // parse error.
  EXPECT_EQ(zero->Engine, engine::Status{});
}

TEST(Decode, StatsAndTunnels) {
  // The four traffic counters and DirectPackets all differ, so swapping two of them would be
  // noticed. Dropped is 2, the sum of the two drop reasons.
  engine::Stats s{.RxBytes = 1,
                  .RxPackets = 2,
                  .TxBytes = 3,
                  .TxPackets = 4,
                  .Dropped = 2,
                  .Drops = {.NotOurs = 1, .Malformed = 1},
                  .DirectPackets = 9};
  Json j;
  engine::to_json(j, s);
  auto got = DecodeStats(j);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, s);

  // Key names match without regard to case, and the unknown key "x" is ignored.
  auto list = DecodeTunnels(Json::parse(R"([{"name":"a","active":true},{"NAME":"b","x":1}])"));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Active);
  EXPECT_EQ((*list)[1].Name, "b");
  // A JSON null reads as an empty list, not as an error.
  EXPECT_TRUE(DecodeTunnels(nullptr)->empty());
}

TEST(Decode, RefusesValuesOfTheWrongKind) {
  // Each text is valid JSON, so the refusal comes from the decoder. The "active" row shows that
  // nested statuses are checked as strictly as the outer one, and the last row that the top level
  // must be an object.
  const char* bad[] = {
      R"({"state":"flying"})",
      R"({"state":3})",
      R"({"since":"yesterday"})",
      R"({"server":"nowhere"})",
      R"({"addresses":["10.0.0.1/33"]})",
      R"({"routes":"10.0.0.0/8"})",
      R"({"dns":[1]})",
      R"({"active":[{"state":"up"}]})",
      R"({"conflicts":[1]})",
      R"([])",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeStatus(Json::parse(text))) << text;
  // Counters are unsigned, so a negative number must fail rather than wrap round to a huge one.
  EXPECT_FALSE(DecodeStats(Json::parse(R"({"rx_bytes":-1})")));
  EXPECT_FALSE(DecodeStats(Json::parse(R"({"drops":[]})")));
  EXPECT_FALSE(DecodeTunnels(Json::parse(R"({"name":"a"})")));
  EXPECT_FALSE(DecodeHello(Json::parse(R"({"version":"4"})")));
  // 99999999999 is beyond a 32-bit integer, whose largest value is 2147483647, and must be refused
  // instead of cut down to some other version.
  EXPECT_FALSE(DecodeHello(Json::parse(R"({"version":99999999999})")));
  EXPECT_EQ(DecodeHello(Json::parse(R"({"version":4})"))->Version, 4);
  EXPECT_FALSE(DecodeRulesPut(Json::parse(R"({"warnings":[1]})")));
}

}  // namespace
}  // namespace ipc
