#include "endpoint/server_url.h"

#include <gtest/gtest.h>

namespace endpoint {
namespace {

TEST(ServerHost, AcceptsHostsPortsAndOneNetwork) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://vpn.example.com", "vpn.example.com"},
      {"HTTPS://vpn.example.com/", "vpn.example.com"},
      {"https://vpn.example.com:8443/office", "vpn.example.com:8443"},
      {"https://192.0.2.1/net-1_a/", "192.0.2.1"},
      {"https://[2001:db8::1]:443/x", "[2001:db8::1]:443"},
      {"https://h/" + std::string(32, 'a'), "h"},
  };
  for (const auto& c : cases) {
    auto got = ServerHost(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.host);
  }
}

TEST(ServerHost, Refuses) {
  const std::string want = "want https://host[:port] or https://host[:port]/<network>";
  struct Case {
    std::string url, message;
  } cases[] = {
      {"http://vpn.example.com", want},
      {"https://user@vpn.example.com", want},
      {"https://user:pw@vpn.example.com", want},
      {"https://vpn.example.com/?a=b", want},
      {"https://vpn.example.com/?", want},
      {"https://vpn.example.com/#frag", want},
      {"https://vpn.example.com/#", want},
      {"https://vpn.example.com/a/b", want},
      {"https://vpn.example.com/Office", want},
      {"https://vpn.example.com/" + std::string(33, 'a'), want},
      {"https:opaque", want},
      {"https:///path", want},
      {"https://vpn.example.com:0", "bad port"},
      {"https://vpn.example.com:65536", "bad port"},
      {"https://vpn.example.com:/", "bad port"},
  };
  for (const auto& c : cases) {
    auto got = ServerHost(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos)
        << c.url << ": " << got.error().Message();
    EXPECT_TRUE(got.error().Message().starts_with("server URL")) << got.error().Message();
  }
}

TEST(ServerHost, NeverShowsAPassword) {
  for (std::string bad : {"https://user:s3cret@vpn.example.com", "https://u:s3cret@h:0/"}) {
    auto got = ServerHost(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error().Message();
  }
  auto unparsable = ServerHost("https://u:s3cret@h:x/");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Message().find("s3cret"), std::string::npos)
      << unparsable.error().Message();
}

TEST(ServerHost, ParseFailureIsWrapped) {
  auto got = ServerHost("https://a b/");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("server URL: ")) << got.error().Message();
}

TEST(ServerPath, DropsTrailingSlashes) {
  EXPECT_EQ(ServerPath("https://h/net/"), "/net");
  EXPECT_EQ(ServerPath("https://h/net"), "/net");
  EXPECT_EQ(ServerPath("https://h/"), "");
  EXPECT_EQ(ServerPath("https://h"), "");
  EXPECT_EQ(ServerPath("https://h//"), "");
  EXPECT_EQ(ServerPath("%zz"), "");
}

}  // namespace
}  // namespace endpoint
