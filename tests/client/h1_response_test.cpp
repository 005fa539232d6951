/*
 * Checks how an HTTP/1 response header is parsed from a buffered connection: one test for what is
 * accepted, one for the exact error text of what is refused. Each input is loaded whole into a
 * pipe whose writing end is then closed, so the parser meets the end of input right after the last
 * byte.
 */
#include "client/h1_response.h"

#include <gtest/gtest.h>

#include <string>

#include "net/pipe.h"

namespace client {
namespace {

struct Reader {
  explicit Reader(const std::string& bytes) {
    // The capacity covers the whole input, so Write returns although nobody reads yet; the extra
    // byte keeps it above zero for the empty case.
    auto [w, r] = net::Pipe(bytes.size() + 1);
    EXPECT_TRUE(w->Write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_TRUE(w->Close());
    conn = std::move(r);
    br = std::make_unique<net::BufReader>(*conn, 64);  // small, so lines span refills
  }
  // br reads through *conn, so conn is declared first and destroyed last.
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<net::BufReader> br;
};

TEST(ReadResponseHeader, ParsesAndLeavesTheRestUnread) {
  std::string longValue(300, 'v');
  // The 300-byte value takes several 64-byte refills and its line ends in a bare \n. The explicit
  // length 3 keeps the zero bytes, which would otherwise end the string.
  Reader r(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "upgrade: CONNECT-IP\r\n"
      "Capsule-Protocol:?1\r\n"
      "X-Twice: one\r\n"
      "x-twice:   two  \t\r\n"
      "X-Long: " +
      longValue + "\n" + "\r\n" + std::string("\x00\x03\x00", 3));
  auto resp = readResponseHeader(*r.br);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 101);
  EXPECT_EQ(resp->header.Get("Upgrade"), "CONNECT-IP");
  EXPECT_EQ(resp->header.Get("capsule-protocol"), "?1");
  EXPECT_EQ(resp->header.Get("X-Twice"), "one");
  EXPECT_EQ(resp->header.Get("X-Long"), longValue);
  EXPECT_EQ(resp->header.Get("Missing"), "");
  // The leftover sits in the BufReader and no longer in the connection, so whoever reads the
  // capsules must go on with the same BufReader.
  EXPECT_EQ(r.br->Buffered(), 3u);  // the capsule bytes after the header
  Reader plain("HTTP/1.0 404\r\nA: 1\r\nB-C: [x]\r\n\r\n");
  resp = readResponseHeader(*plain.br);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->header.String(), "map[A:[1] B-C:[[x]]]");
}

TEST(ReadResponseHeader, RefusesMalformedAndOversizedHeaders) {
  // "EOF" means that nothing came at all, "unexpected EOF" that input stopped inside the header. A
  // status needs three digits and no leading zero, so 2000 and 099 both fail.
  struct Case {
    std::string in, message;
  } cases[] = {
      {"", "EOF"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"HTTP/1.1 2", "unexpected EOF"},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/2 200\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"http/1.1 200\r\n\r\n", "malformed HTTP version \"http/1.1\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20 OK\""},
      {"HTTP/1.1 2000\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 099\r\n\r\n", "malformed HTTP status code \"099\""},
      {"HTTP/1.1 200 O\rK\r\n\r\n", "malformed HTTP response \"HTTP/1.1 200 O\\rK\""},
      {"HTTP/1.1 200\r\nNo colon\r\n\r\n", "malformed MIME header line: \"No colon\""},
      {"HTTP/1.1 200\r\nBad Name: x\r\n\r\n", "malformed MIME header line: \"Bad Name: x\""},
      {"HTTP/1.1 200\r\n: x\r\n\r\n", "malformed MIME header line: \": x\""},
      {"HTTP/1.1 200\r\nA: x\r\n folded\r\n\r\n", "malformed MIME header line: \" folded\""},
      {"HTTP/1.1 200\r\nA: x\x01y\r\n\r\n", "malformed MIME header line: \"A: x\\x01y\""},
      {"HTTP/1.1 200\r\nA: " + std::string(kMaxResponseHeader, 'x') + "\r\n\r\n",
       "response header too large"},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    auto resp = readResponseHeader(*r.br);
    ASSERT_FALSE(resp) << c.in;
    EXPECT_EQ(resp.error().Message(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace client
