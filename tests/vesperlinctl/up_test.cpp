// The lines `vesperlinctl up` prints for a status that holds a server's text.
#include "vesperlinctl/up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesperlinctl {
namespace {

using testing::HasSubstr;
using testing::Not;

// A moved URL and an error with bytes that are not UTF-8 and a control that
// a terminal would act on.
engine::Status hostileStatus() {
  engine::Status s;
  s.State = engine::State::kReconnecting;
  s.MovedTo = "https://\xff\xc2\x9b.example";
  s.LastError = "resolving \xff\xc2\x9b.example: \x1b[2J";
  return s;
}

TEST(UpOutput, JSONReplacesBytesThatAreNotUTF8) {
  std::string line;
  ASSERT_NO_THROW(line = StatusJSON(hostileStatus()));
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
  EXPECT_EQ(j["state"], "reconnecting");
  EXPECT_EQ(j["moved_to"], "https://\xef\xbf\xbd\xc2\x9b.example");
  EXPECT_EQ(j["last_error"], "resolving \xef\xbf\xbd\xc2\x9b.example: \x1b[2J");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(UpOutput, TextQuotesWhatDoesNotPrint) {
  const std::string line = StatusLine(hostileStatus());
  EXPECT_THAT(line, HasSubstr(R"( moved_to="https://\xff\u009b.example")"));
  EXPECT_THAT(line, HasSubstr(R"( error="resolving \xff\u009b.example: \x1b[2J")"));
  for (const char* raw : {"\x1b", "\xff", "\xc2\x9b"}) EXPECT_THAT(line, Not(HasSubstr(raw)));

  engine::Status plain;
  plain.State = engine::State::kConnected;
  plain.MovedTo = "https://vpn.example/office";
  EXPECT_EQ(StatusLine(plain), "connected moved_to=https://vpn.example/office");
}

}  // namespace
}  // namespace vesperlinctl
