// Trusted roots from PEM text: every certificate block counts on its own, so
// a damaged block or one of another type costs nothing but itself.
#include "tls/pem.h"

#include <gtest/gtest.h>

#include "testca/testca.h"
#include "tls/credentials.h"

namespace tls {
namespace {

TEST(PEMRoots, AddsEveryGoodCertificateBlock) {
  auto a = testca::Authority::New("first CA");
  auto b = testca::Authority::New("second CA");
  ASSERT_TRUE(a && b);
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct row {
    std::string text;
    int want;
  };
  const std::vector<row> rows = {
      {a->CertPEM() + damaged + key + "\r\n" + b->CertPEM(), 2},
      {"comment\n" + a->CertPEM(), 1},
      {damaged + key, 0},
      {"", 0},
  };
  for (const auto& r : rows) {
    auto creds = Credentials::New();
    ASSERT_TRUE(creds);
    auto n = (*creds)->AddRootsPEM(r.text);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, r.want) << r.text;
  }

  auto blocks = PEMBlocks(damaged + key);
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_TRUE(blocks[0].Err);
  EXPECT_TRUE(blocks[0].Err->Message().starts_with("PEM CERTIFICATE: "))
      << blocks[0].Err->Message();
  EXPECT_EQ(blocks[1].Type, "PRIVATE KEY");
}

}  // namespace
}  // namespace tls
