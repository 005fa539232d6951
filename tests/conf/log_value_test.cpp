/*
 * Logs a Config through a recording logger and checks the group of attributes that comes out. The
 * password may appear only as a flag telling that one is set.
 */
#include <gtest/gtest.h>

#include "conf/conf.h"
#include "slog/recorder.h"

namespace conf {
namespace {

TEST(LogValue, NeverThePassword) {
  Config c;
  c.Name = "office";
  c.URL = "https://vpn.example.com";
  c.Client = "alice";
  c.Password = "hunter2";
  auto recorder = std::make_shared<slog::Recorder>();
  slog::Logger(recorder).Info("loaded", slog::Any("tunnel", c));
  auto records = recorder->Records();
  ASSERT_EQ(records.size(), 1u);
  const slog::Record& r = records[0];
  EXPECT_EQ(r.Find("tunnel.name")->Str(), "office");
  EXPECT_EQ(r.Find("tunnel.url")->Str(), "https://vpn.example.com");
  EXPECT_EQ(r.Find("tunnel.client")->Str(), "alice");
  EXPECT_TRUE(r.Find("tunnel.password_set")->Bool());
  EXPECT_EQ(r.Find("tunnel.transport")->Str(), "auto");
  // Exactly the five fields checked above, so a newly logged field fails here until someone has
  // decided that it may be shown.
  EXPECT_EQ(r.Find("tunnel")->Group().size(), 5u);
  EXPECT_EQ(r.Find("tunnel")->String().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace conf
