#include "rules/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Answers every request with a fixed response and counts the requests.
class fakeClient final : public rules::HTTPClient {
 public:
  rules::Response resp;
  int calls = 0;
  std::size_t lastMax = 0;

  base::Result<rules::Response> Get(const base::Context&, std::string_view,
                                    std::size_t maxBody) override {
    calls++;
    lastMax = maxBody;
    rules::Response r = resp;
    if (r.Body.size() > maxBody) r.Body.resize(maxBody);
    return r;
  }
};

TEST(Download, OnlyHTTPSIsRequested) {
  struct Case {
    std::string url, err;
  };
  const std::vector<Case> cases = {
      {"http://lists.example/x.txt", "\"http://lists.example/x.txt\": an https URL"},
      {"ftp://lists.example/x.txt", "\"ftp://lists.example/x.txt\": an https URL"},
      {"https:///x.txt", "\"https:///x.txt\": an https URL"},
      {"https:lists.example", "\"https:lists.example\": an https URL"},
      {"lists.example/x.txt", "\"lists.example/x.txt\": an https URL"},
      {"http://me:s3cret@lists.example/x", "\"http://me:xxxxx@lists.example/x\": an https URL"},
  };
  for (const auto& c : cases) {
    fakeClient client;
    auto got = rules::Download(base::Context::Background(), client, c.url, 100);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(client.calls, 0) << c.url;
  }
  fakeClient client;
  client.resp = {200, "200 OK", {'1'}};
  EXPECT_TRUE(rules::Download(base::Context::Background(), client, "HTTPS://lists.example/x", 1));
  EXPECT_EQ(client.lastMax, 2u);
}

}  // namespace
