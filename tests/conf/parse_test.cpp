/*
 * Feeds configuration text to Parse and checks the fields it fills, the line and wording of its
 * errors, and its limits on size and line count. Failing inputs mostly go through expectLineError,
 * which takes the lineError out of the returned error and compares line and message separately.
 * The opposite direction follows: Text must print one canonical form that Parse reads back to an
 * equal Config. Finally a clone is altered to see that the original keeps its values.
 */
#include <gtest/gtest.h>

#include <string>

#include "conf/conf.h"

namespace conf {
namespace {

const std::string kServer = "[Server]\nURL = https://vpn.example.com/office\nClient = alice\n";

struct ErrorCase {
  std::string text;
  // Counted from 1; 0 marks an error that belongs to no single line, such as a missing URL.
  int line;
  std::string msg;
};

// The assertions here return from this helper only, so after a fatal failure the caller's loop
// still goes on to its next case.
void expectLineError(const ErrorCase& c) {
  auto got = Parse(c.text);
  ASSERT_FALSE(got) << c.text;
  const lineError* le = got.error().As<lineError>();
  ASSERT_NE(le, nullptr) << got.error().Message();
  EXPECT_EQ(le->line, c.line) << c.text;
  EXPECT_EQ(le->msg, c.msg) << c.text;
}

TEST(Parse, LineErrors) {
  const ErrorCase cases[] = {
      {"", 0, "[Server] URL is required"},
      {"# only a comment\n\n", 0, "[Server] URL is required"},
      {"[Server\n", 1, "bad section header \"[Server\""},
      {"[Server] x\n", 1, "bad section header \"[Server] x\""},
      {"[Peer]\n", 1, "unknown section [Peer]"},
      {"[server]\n[ SERVER ]\n", 2, "section [SERVER] appears twice"},
      {"[Server]\nURL\n", 2, "want Key = Value, got \"URL\""},
      // A password written wrongly is not repeated in the message.
      {"[Server]\nPassword: hunter2\n", 2, "want Key = Value, got \"Password: ...\""},
      {"[Server]\n  PASSWORD hunter2 # x\n", 2, "want Key = Value, got \"PASSWORD ...\""},
      {"[Server]\npassword\n", 2, "want Key = Value, got \"password\""},
      {"[Server] Password = hunter2\n", 1, "bad section header \"[Server] Password = ...\""},
      {"[Password=hunter2]\n", 1, "unknown section [Password=..."},
      {"MTU = 1400\n", 1, "MTU outside a section"},
      {"[Server]\nClient =   # nobody\n", 2, "Client has no value"},
      {"[Server]\nurl = https://a\nURL = https://b\n", 3, "URL appears twice"},
      {kServer + "AllowedRoutes = 10.0.0.0/8\nAllowedRoutes = 10.0.0.0/8\n", 5,
       "AllowedRoutes appears twice"},
      {"[Server]\nMTU = 1400\n", 2, "unknown key MTU in [Server]"},
      {"[Interface]\nURL = x\n", 2, "unknown key URL in [Interface]"},
      {"[Interface]\nMTU = 1279\n", 2, "MTU: \"1279\": want 1280 to 65535"},
      {"[Interface]\nMTU = 65536\n", 2, "MTU: \"65536\": want 1280 to 65535"},
      {"[Interface]\nMTU = 1e3\n", 2, "MTU: \"1e3\": want 1280 to 65535"},
      {"[Interface]\nQueues = 0\n", 2, "Queues: \"0\": want 1 to 256"},
      {"[Interface]\nQueues = 257\n", 2, "Queues: \"257\": want 1 to 256"},
      {"[Interface]\nMark = 4294967296\n", 2, "Mark: \"4294967296\": want a number, as 0x1c0"},
      {"[Interface]\nMark = -1\n", 2, "Mark: \"-1\": want a number, as 0x1c0"},
      {"[Interface]\nMark = 0x\n", 2, "Mark: \"0x\": want a number, as 0x1c0"},
      {"[Interface]\nMark = 09\n", 2, "Mark: \"09\": want a number, as 0x1c0"},
      {"[Interface]\nDNS = 1.1.1.1,\n", 2, "DNS: \"1.1.1.1,\": want auto, off, or addresses"},
      {"[Interface]\nDNS = fe80::1%eth0\n", 2,
       "DNS: \"fe80::1%eth0\": want auto, off, or addresses"},
      {"[Interface]\nDNS = none\n", 2, "DNS: \"none\": want auto, off, or addresses"},
      {"[Server]\nTransport = H3\n", 2,
       "Transport: unknown transport \"H3\": use auto, h3, h2 or h1"},
      {"[Server]\nAllowedRoutes = 10.0.0.1/8\n", 2,
       "AllowedRoutes: 10.0.0.1/8 has host bits set; did you mean 10.0.0.0/8?"},
      {"[Server]\nAllowedRoutes = , ,\n", 2, "AllowedRoutes: empty"},
      {"[Server]\nServerRoutes = no\n", 2, "ServerRoutes: on or off"},
      {"[Server]\nCAData = !!!!\n", 2, "CAData: not base64: illegal base64 data at input byte 0"},
      {"[Server]\nURL = http://vpn.example.com\nClient = a\n", 0,
       "[Server] URL: server URL \"http://vpn.example.com\": want https://host[:port] or "
       "https://host[:port]/<network>"},
  };
  for (const auto& c : cases) expectLineError(c);
}

TEST(Parse, PrefixParserErrorIsKept) {
  auto got = Parse("[Server]\nAllowedRoutes = 10.0.0.0/33\n");
  ASSERT_FALSE(got);
  // An IPv4 prefix has at most 32 bits. The test fixes only the line and key in front, leaving the
  // rest of the wording to the prefix parser.
  EXPECT_TRUE(got.error().Message().starts_with("2: AllowedRoutes: ")) << got.error().Message();
}

TEST(Parse, SizeAndLineLimits) {
  // Exactly 65536 bytes parse; one more byte fails before anything else.
  std::string text = kServer + "#";
  // Fills up one comment line, keeping a byte back for the newline: kServer and the '#' take 62
  // bytes, so 65473 x's and the newline make 65536.
  text += std::string(65536 - text.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), 65536u);
  EXPECT_TRUE(Parse(text)) << Parse(text).error().Message();
  auto big = Parse(text + "\n");
  ASSERT_FALSE(big);
  // The leading space belongs to the message: Load puts the path and a colon directly in front,
  // giving "path: larger than 65536 bytes" here and "path:4: ..." where there is a line number.
  EXPECT_EQ(big.error().Message(), " larger than 65536 bytes");
  EXPECT_EQ(big.error().As<lineError>()->line, 0);

  // Three lines of kServer and 997 fillers end in exactly 1000 newlines, the most that is
  // accepted.
  std::string lines = kServer;
  while (std::count(lines.begin(), lines.end(), '\n') < 1000) lines += "# filler\n";
  EXPECT_TRUE(Parse(lines));
  expectLineError({lines + "\n", 1001, "more than 1000 lines"});
  // A last line without a newline counts too.
  expectLineError({lines + "# one more", 1001, "more than 1000 lines"});

  // A line that fills the reader's whole buffer is reported one past the last line read.
  expectLineError({std::string(65536, '#'), 1, "line too long"});
}

TEST(Parse, FormatRules) {
  // One input covers the lenient parts of the format: a byte order mark, mixed line endings, any
  // letter case in section and key names, spaces inside the brackets, an empty list element and a
  // plus sign on a number. A '#' after a space starts a comment, while the one inside a#b=c is
  // kept, and only the first '=' of a line separates key from value. CA may be repeated and
  // collects its values in order, unlike URL or AllowedRoutes, which are refused the second time.
  std::string text =
      "\xEF\xBB\xBF"
      "# a tunnel\r\n"
      "[ SERVER ] # note\r\n"
      "  url = https://vpn.example.com/office/  \r\n"
      "CLIENT = a # b\n"
      "Password = a#b=c\n"
      "Transport = auto\n"
      "CA = /etc/ca1.pem\n"
      "ca = /etc/ca2.pem # second\n"
      "AllowedRoutes = 10.0.0.0/8, , 2001:db8::/32\n"
      "ServerRoutes = OFF\n"
      "[interface]\n"
      "MTU = +1400\n"
      "Queues = 4\n"
      "BindInterface = eth0\n"
      "Mark = 0x1c0\n"
      "DNS = ::ffff:1.2.3.4, 2001:db8::53\n";
  auto c = Parse(text);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->URL, "https://vpn.example.com/office/");
  EXPECT_EQ(c->Client, "a");
  EXPECT_EQ(c->Password, "a#b=c");
  EXPECT_TRUE(c->Transport.IsAuto());
  EXPECT_EQ(c->CAFiles, (std::vector<std::string>{"/etc/ca1.pem", "/etc/ca2.pem"}));
  ASSERT_EQ(c->AllowedRoutes.size(), 2u);
  EXPECT_EQ(c->AllowedRoutes[1].String(), "2001:db8::/32");
  EXPECT_TRUE(c->NoServerRoutes);
  EXPECT_EQ(c->MTU, 1400);
  EXPECT_EQ(c->Queues, 4);
  EXPECT_EQ(c->BindInterface, "eth0");
  EXPECT_EQ(c->Mark, 448u);
  ASSERT_EQ(c->DNS.size(), 2u);
  // An IPv4 address written in its IPv6-mapped form is stored as plain IPv4.
  EXPECT_TRUE(c->DNS[0].Is4());
  EXPECT_EQ(c->DNS[0].String(), "1.2.3.4");
  // Parse sees no file name, so the name stays empty; callers such as SampleConfig in the store's
  // tests set it themselves.
  EXPECT_TRUE(c->Name.empty());
}

TEST(Parse, MarkBasesAndDNSModes) {
  // The first five spellings are the same number: 0x1C0 is 256 + 12 * 16, octal 700 is 7 * 64, and
  // the binary form is 256 + 128 + 64, each 448. The last value is the largest that 32 bits hold.
  struct Case {
    std::string value;
    std::uint32_t mark;
  } marks[] = {{"448", 448},
               {"0x1C0", 448},
               {"0o700", 448},
               {"0700", 448},
               {"0b111000000", 448},
               {"0", 0},
               {"4294967295", 4294967295u}};
  for (const auto& m : marks) {
    auto c = Parse("[Interface]\nMark = " + m.value + "\n" + kServer);
    ASSERT_TRUE(c) << m.value << ": " << c.error().Message();
    EXPECT_EQ(c->Mark, m.mark) << m.value;
  }
  auto autoDNS = Parse("[Interface]\nDNS = Auto\n" + kServer);
  ASSERT_TRUE(autoDNS);
  // Auto leaves the same state as no DNS line at all: the flag unset and the list empty.
  EXPECT_FALSE(autoDNS->NoDNS);
  EXPECT_TRUE(autoDNS->DNS.empty());
  auto off = Parse("[Interface]\nDNS = oFF\n" + kServer);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->NoDNS);
}

// The input has its sections, letter case, list spacing and number base different from the
// canonical form, so each of them has to be rewritten by Text and not copied through.
TEST(Text, CanonicalFormAndRoundTrip) {
  auto c = Parse(
      "[Server]\nurl = https://vpn.example.com\nclient = bob\npassword = p#w d\n"
      "transport = h2\nallowedroutes = 10.0.0.0/8,192.168.0.0/16\n"
      "[Interface]\ndns = 1.1.1.1,2606:4700::1111\nmark = 448\n");
  ASSERT_TRUE(c) << c.error().Message();
  const std::string want =
      "[Interface]\n"
      "Mark = 0x1c0\n"
      "DNS = 1.1.1.1, 2606:4700::1111\n"
      "\n"
      "[Server]\n"
      "URL = https://vpn.example.com\n"
      "Client = bob\n"
      "Password = p#w d\n"
      "Transport = h2\n"
      "AllowedRoutes = 10.0.0.0/8, 192.168.0.0/16\n";
  EXPECT_EQ(c->Text(), want);
  auto again = Parse(c->Text());
  ASSERT_TRUE(again) << again.error().Message();
  // Compares whole configurations, so a value that Text forgets to print shows up here if equality
  // covers it.
  EXPECT_EQ(*again, *c);

  // Nothing set in [Interface]: the section is left out; auto prints nothing.
  Config bare;
  bare.URL = "https://h";
  bare.Client = "c";
  EXPECT_EQ(bare.Text(), "[Server]\nURL = https://h\nClient = c\n");
  EXPECT_TRUE(bare.Validate());

  Config off = bare;
  // Both fields are negative flags, printed as "off" only when set. In the bare configuration
  // above they are unset and leave no line.
  off.NoDNS = true;
  off.NoServerRoutes = true;
  EXPECT_EQ(
      off.Text(),
      "[Interface]\nDNS = off\n\n[Server]\nURL = https://h\nClient = c\nServerRoutes = off\n");
}

TEST(Clone, SharesNothing) {
  auto c = Parse(kServer + "Password = secret\nAllowedRoutes = 10.0.0.0/8\nCA = /a.pem\n");
  ASSERT_TRUE(c);
  // Added by hand because the text has no CAData line. The inner vector matters: a copy sharing it
  // would turn the original's 1 into 9 below.
  c->CAData.push_back({1, 2, 3});
  Config copy = c->Clone();
  copy.Password.clear();
  copy.CAData[0][0] = 9;
  copy.CAFiles[0] = "/b.pem";
  copy.AllowedRoutes.clear();
  EXPECT_EQ(c->Password, "secret");
  EXPECT_EQ(c->CAData[0][0], 1);
  EXPECT_EQ(c->CAFiles[0], "/a.pem");
  EXPECT_EQ(c->AllowedRoutes.size(), 1u);
}

}  // namespace
}  // namespace conf
