/*
 * Checks how a Config's CA files and inline CA data become TLS settings, with a new test authority
 * supplying a real certificate for each test. The argument of TLSConfig says whether CA files may
 * be read at all. With no roots given, Creds stays null; with roots it is set. The remaining tests
 * cover unreadable or unusable roots and the size limit on a CA file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "conf/conf.h"
#include "testca/testca.h"

namespace conf {
namespace {

namespace fs = std::filesystem;

// The DER bytes of the first certificate in a PEM text.
std::vector<std::uint8_t> firstDER(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  // The search for the end marker starts after the begin marker, so a later certificate is not
  // taken in. Neither search is checked: the text must contain both markers.
  std::size_t b = pem.find(begin) + begin.size(), e = pem.find(end, b);
  std::string body;
  for (char c : pem.substr(b, e - b)) {
    // The PEM line breaks are dropped so that the decoder gets one unbroken run of base64.
    if (c != '\n' && c != '\r') body += c;
  }
  return *base::Base64Decode(body);
}

class TLSConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    auto ca = testca::Authority::New();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without a certificate.
    ASSERT_TRUE(ca) << ca.error().Message();
    caPEM_ = ca->CertPEM();
    // The test's name in the path keeps the tests of this fixture out of each other's directories.
    dir_ =
        fs::temp_directory_path() /
        ("conf-tls-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    c_.URL = "https://vpn.example.com";
    c_.Client = "alice";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  std::string caPEM_;
  fs::path dir_;
  Config c_;
};

TEST_F(TLSConfigTest, NoRootsMeansSystemDefaults) {
  auto t = c_.TLSConfig(false);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Creds, nullptr);
}

TEST_F(TLSConfigTest, FilesAndData) {
  // Text in front of the PEM block must be skipped, as such files often carry notes.
  c_.CAFiles = {write("ca.pem", "some text before\n" + caPEM_)};
  c_.CAData = {firstDER(caPEM_)};
  ASSERT_TRUE(c_.Validate()) << c_.Validate().error().Message();

  // The usable CAData does not help: a single CA file is enough for refusal when files are not
  // allowed.
  auto refused = c_.TLSConfig(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "CA files are not allowed here; use CAData");

  auto t = c_.TLSConfig(true);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_NE(t->Creds, nullptr);

  // With the files gone the same data passes under the same false argument, which shows that the
  // files caused the refusal.
  Config dataOnly = c_;
  dataOnly.CAFiles.clear();
  auto d = dataOnly.TLSConfig(false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_NE(d->Creds, nullptr);
}

TEST_F(TLSConfigTest, Errors) {
  std::string missing = (dir_ / "missing.pem").string();
  c_.CAFiles = {missing};
  auto notThere = c_.TLSConfig(true);
  ASSERT_FALSE(notThere);
  EXPECT_EQ(notThere.error().Message(), "CA: open " + missing + ": no such file or directory");

  std::string empty = write("empty.pem", "no certificates here\n");
  c_.CAFiles = {empty};
  auto none = c_.TLSConfig(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "CA " + empty + ": no PEM certificates");

  c_.CAFiles.clear();
  // These bytes are not a certificate. CAFiles was emptied first, or the call would be refused for
  // the files instead.
  c_.CAData = {{0x30, 0x03, 0x02, 0x01, 0x00}};
  auto bad = c_.TLSConfig(false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("CAData: ")) << bad.error().Message();
}

// A CA file is read whole up to the limit and refused above it, instead of
// being read without end (or cut short and half used).
TEST_F(TLSConfigTest, CAFileSizeIsBounded) {
  // Newlines after the certificate change the size but not the content. The size must not be below
  // that of the PEM text, since the unsigned subtraction would wrap round.
  auto padded = [&](std::size_t size) { return caPEM_ + std::string(size - caPEM_.size(), '\n'); };
  c_.CAFiles = {write("limit.pem", padded(kMaxCAFileBytes))};
  auto atLimit = c_.TLSConfig(true);
  EXPECT_TRUE(atLimit) << atLimit.error().Message();

  // One byte over the limit of 1048576 is refused, while the file above, at exactly the limit, is
  // accepted.
  std::string big = write("big.pem", padded(kMaxCAFileBytes + 1));
  c_.CAFiles = {big};
  auto over = c_.TLSConfig(true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "CA " + big + ": larger than 1048576 bytes");
}

}  // namespace
}  // namespace conf
