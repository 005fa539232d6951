// Importing tunnel files with their CA files inlined, reading certificate
// files, and checking typed configuration text.
#include "importer/importer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "support/temp_dir.h"
#include "testca/testca.h"

namespace importer {
namespace {

namespace fs = std::filesystem;

// The DER inside one PEM certificate, decoded by hand.
DER derOf(const std::string& pem) {
  // Joins the base64 between the BEGIN line and the END marker without its line breaks. It does
  // not use ParseCerts, so the expected bytes are independent of the code under test.
  std::string b64;
  std::size_t body = pem.find('\n') + 1;
  std::size_t end = pem.find("-----END");
  for (char c : pem.substr(body, end - body)) {
    if (c != '\n' && c != '\r') b64 += c;
  }
  auto der = base::Base64Decode(b64);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; the empty DER then makes the caller's comparison fail.
  EXPECT_TRUE(der);
  return der ? *der : DER{};
}

// Gives each test two fresh, unrelated CA certificates, a private key from a pair the first CA
// issued, and a scratch directory. The certificates differ from run to run, so expected values are
// computed from them, not written down.
class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testca::Authority::New("first CA");
    auto b = testca::Authority::New("second CA");
    ASSERT_TRUE(a && b);
    certA_ = a->CertPEM();
    certB_ = b->CertPEM();
    auto pair = a->IssueLocalhost();
    ASSERT_TRUE(pair);
    key_ = pair->KeyPEM;
  }

  // Binary mode keeps the bytes as given, which the exact size limit test relies on. The temporary
  // stream closes at the end of the statement, so the file is complete before its path is
  // returned.
  std::string write(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::string certA_, certB_, key_;
  testsupport::TempDir dir_{"vl-importer"};
};

TEST_F(ImporterTest, ParseCerts) {
  // Without its second base64 line (48 bytes) it is still base64 but no
  // longer a certificate.
  std::string damaged = certB_;
  // The inner find stops at the end of the BEGIN line and the outer one at the end of the first
  // base64 line, so this is where the second base64 line starts.
  std::size_t second = damaged.find('\n', damaged.find('\n') + 1) + 1;
  // The count includes the line break. A whole line of 64 characters is 16 complete base64 groups,
  // so the rest still decodes and the failure has to come from the certificate parser.
  damaged.erase(second, damaged.find('\n', second) + 1 - second);
  std::string crlf;
  for (char c : certA_) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  DER a = derOf(certA_), b = derOf(certB_);
  // Built from a range because DER can contain zero bytes, which would cut short a C string.
  std::string rawA(a.begin(), a.end());

  // An empty err means the parse must succeed with exactly the wanted list. The "second damaged"
  // row shows that one bad block fails the whole call, even after a good certificate.
  struct Case {
    const char* name;
    std::string data;
    std::vector<DER> want;
    std::string err;  // prefix of the error, when it fails
  } cases[] = {
      {"two, in file order", certA_ + certB_, {a, b}, ""},
      {"other blocks skipped", key_ + "text between\n" + certB_, {b}, ""},
      {"CRLF line ends", crlf, {a}, ""},
      {"one DER certificate", rawA, {a}, ""},
      {"only a key", key_, {}, "no certificates"},
      {"empty", "", {}, "no certificates"},
      {"second damaged", certA_ + damaged, {}, "x509: "},
      {"not base64",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       {},
       "PEM CERTIFICATE: illegal base64"},
  };
  for (const auto& c : cases) {
    auto got = ParseCerts(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Only the start is compared, since the rest of the message is detail from the decoder or
      // certificate parser.
      EXPECT_TRUE(got.error().Message().starts_with(c.err))
          << c.name << ": " << got.error().Message();
    }
  }
}

TEST_F(ImporterTest, ReadCAFileLimits) {
  // Padding ahead of the certificate brings the file to exactly 1 MiB.
  std::string pad(kMaxCAFile - certA_.size(), '#');
  // Ends the padding with a line break, so that the BEGIN marker stands at the start of a line.
  pad.back() = '\n';
  auto exact = write("exact.pem", pad + certA_);
  // One more '#' makes the file kMaxCAFile + 1 bytes, the smallest size that must be refused.
  auto over = write("over.pem", "#" + pad + certA_);
  auto got = ReadCAFile(exact);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1u);

  // A file that is too large, a directory and a missing file share one message, so the caller
  // learns the path but not which of these it was.
  for (const std::string& path : {over, dir_.string(), (dir_ / "missing.pem").string()}) {
    auto r = ReadCAFile(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), "CA " + path + ": not a certificate file");
  }
  // A key file passes the size and type checks, so the message here is the one from ParseCerts
  // behind the "CA path: " prefix.
  auto keyOnly = write("key.pem", key_);
  auto r = ReadCAFile(keyOnly);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CA " + keyOnly + ": no certificates");
}

TEST_F(ImporterTest, FileInlinesCAFiles) {
  auto ca1 = write("one.pem", certA_);
  auto ca2 = write("two.pem", certB_);
  auto path = write("office.conf",
                    "[Server]\nURL = https://vpn.example.com\nClient = alice\n"
                    "Password = pw\nCA = " +
                        ca1 + "\nCA = " + ca2 + "\n");
  auto c = File(path);
  ASSERT_TRUE(c) << c.error().Message();
  // The tunnel's name is the file name without its extension.
  EXPECT_EQ(c->Name, "office");
  // The paths are replaced by the certificates themselves, in the order of the CA lines, so the
  // result no longer depends on files beside it.
  EXPECT_TRUE(c->CAFiles.empty());
  EXPECT_EQ(c->CAData, (std::vector<DER>{derOf(certA_), derOf(certB_)}));
  // What the service receives parses back to the same certificates.
  auto back = conf::Parse(c->Text());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->CAData, c->CAData);

  auto bad = write("bad.conf",
                   "[Server]\nURL = https://vpn.example.com\nClient = alice\n"
                   "CA = " +
                       (dir_ / "missing.pem").string() + "\n");
  // The error names both files, the configuration first and then the CA file it refers to.
  auto r = File(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            bad + ": CA " + (dir_ / "missing.pem").string() + ": not a certificate file");
  // The loader's own errors come back unchanged.
  auto broken = write("broken.conf", "[Server]\nnonsense\n");
  auto e = File(broken);
  ASSERT_FALSE(e);
  // Compared with what the loader says about the same file, so a change of its wording does not
  // break this test.
  EXPECT_EQ(e.error().Message(), conf::Load(broken).error().Message());
}

TEST_F(ImporterTest, CheckShowsTheParsersMessage) {
  // The second row drops the first character of the parser's message, because Check must return it
  // without the leading space that Parse leaves when there is no file name to put before it.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[Server]\nURL = https://vpn.example.com\nbogus\n",
       "line 3: want Key = Value, got \"bogus\""},
      {"[Server]\nClient = alice\n",
       conf::Parse("[Server]\nClient = alice\n").error().Message().substr(1)},
      {"[Server]\nURL = https://vpn.example.com\nClient = a\nCA = /etc/ca.pem\n",
       "CA files cannot be used here; add the certificate instead (CAData)"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(r.error().Message().starts_with(" "));
  }
  // The same text as the last row but without its CA line passes, so that line alone caused the
  // refusal.
  EXPECT_TRUE(Check("[Server]\nURL = https://vpn.example.com\nClient = a\n"));
}

TEST_F(ImporterTest, AddCAAppendsAndPrints) {
  const std::string text = "[Server]\nURL = https://vpn.example.com\nClient = a\n";
  auto once = AddCA(text, {derOf(certA_)});
  ASSERT_TRUE(once) << once.error().Message();
  // Works on the text the first call returned, so the earlier certificate must survive being
  // printed and parsed again.
  auto twice = AddCA(*once, {derOf(certB_)});
  ASSERT_TRUE(twice);
  auto c = conf::Parse(*twice);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CAData, (std::vector<DER>{derOf(certA_), derOf(certB_)}));
  // Text that does not parse is an error; the certificate is not simply added to its end.
  EXPECT_FALSE(AddCA("[Server]\nbogus\n", {derOf(certA_)}));
}

}  // namespace
}  // namespace importer
