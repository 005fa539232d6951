/*
 * Checks which listening addresses pprof accepts, then drives a running server with hand-written
 * HTTP requests over loopback. The fixture starts a new server for each of its tests, on a port
 * the system picks, and the tests read that port from the server's Addr. Requests are plain text
 * sent on a connection of their own, so a test can send malformed ones as easily as good ones; the
 * reply is read to its end and split into status, head and body. Profile contents are checked on
 * Linux, and elsewhere the same request must get a 501.
 */
#include "pprof/pprof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "net/dial.h"

namespace pprof {
namespace {

using namespace std::chrono_literals;

// The refused cases come in two kinds: addresses that split into host and port but whose host is
// not loopback, and texts that do not split at all, whose message names the syntax error instead.
// An empty host, as in ":6060", counts as not loopback.
TEST(Check, OnlyLoopback) {
  struct Case {
    const char* addr;
    const char* err;  // null: accepted
  } cases[] = {
      {"127.0.0.1:6060", nullptr},
      {"127.8.9.10:0", nullptr},
      {"[::1]:6060", nullptr},
      {"localhost:6060", nullptr},
      {"[::ffff:127.0.0.1]:6060", nullptr},
      {":6060", "pprof address \":6060\": not a loopback address"},
      {"0.0.0.0:6060", "pprof address \"0.0.0.0:6060\": not a loopback address"},
      {"[::]:6060", "pprof address \"[::]:6060\": not a loopback address"},
      {"192.0.2.1:6060", "pprof address \"192.0.2.1:6060\": not a loopback address"},
      {"example.com:6060", "pprof address \"example.com:6060\": not a loopback address"},
      {"LOCALHOST.:6060", "pprof address \"LOCALHOST.:6060\": not a loopback address"},
      {"127.0.0.1", "pprof address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:6060", "pprof address \"::1:6060\": address ::1:6060: too many colons in address"},
      {"[::1:6060", "pprof address \"[::1:6060\": address [::1:6060: missing ']' in address"},
      {"[::1]6060", "pprof address \"[::1]6060\": address [::1]6060: missing port in address"},
      {"[::1]:1:2", "pprof address \"[::1]:1:2\": address [::1]:1:2: too many colons in address"},
      {"a]:1", "pprof address \"a]:1\": address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.addr);
    if (!c.err) {
      // The message after << is evaluated only if the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.addr << ": " << r.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads an error that exists only when the
      // address was refused.
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// One request over loopback; the whole exchange within `limit`.
struct Reply {
  int status = 0;
  std::string head, body;
};

// Reads until Read fails, which is how both the end of the stream and a passed deadline show up.
// The server therefore has to close the connection after its reply; if it kept it open, the call
// would last until the deadline. A status of 0 means that no complete reply head arrived.
Reply fetch(const netip::AddrPort& at, const std::string& request,
            std::chrono::seconds limit = 20s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto c = net::Dialer{}.DialTCP(ctx, at);
  // The context bounds only the dial; the write and the reads run under the deadline set below.
  cancel();
  EXPECT_TRUE(c);
  if (!c) return {};
  (*c)->SetDeadline(net::Clock::now() + limit);
  EXPECT_TRUE((*c)->Write(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  std::string all;
  std::uint8_t buf[8192];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    all.append(reinterpret_cast<const char*>(buf), *n);
  }
  Reply r;
  const std::size_t end = all.find("\r\n\r\n");
  // In "HTTP/1.1 200" the status code takes up positions 9 to 11, so 12 bytes are the least that
  // substr and stoi below can work on.
  if (end == std::string::npos || all.size() < 12) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  r.status = std::stoi(all.substr(9, 3));
  return r;
}

Reply get(const netip::AddrPort& at, const std::string& target) {
  return fetch(at, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = Start("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed; server_ then holds no Close function to call.
    if (server_.Close) server_.Close();
  }
  Server server_;
};

TEST_F(ServerTest, Routes) {
  EXPECT_TRUE(server_.Addr.Addr().IsLoopback());
  EXPECT_NE(server_.Addr.Port(), 0);

  auto index = get(server_.Addr, "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"profile\""), std::string::npos);

  // The command line contains the name of the test program itself, which is what the search relies
  // on.
  auto cmdline = get(server_.Addr, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("pprof_test"), std::string::npos) << cmdline.body;

  auto trace = get(server_.Addr, "/debug/pprof/trace?seconds=1");
  EXPECT_EQ(trace.status, 501);
  EXPECT_EQ(trace.body, "trace: not available in this build\n");

  EXPECT_EQ(get(server_.Addr, "/debug/pprof/heap").status, 404);
  EXPECT_EQ(get(server_.Addr, "/elsewhere").status, 404);
  // Not a number, zero and far too long: a duration has to be refused before profiling starts, or
  // the last request would outlive the limit in fetch.
  EXPECT_EQ(get(server_.Addr, "/debug/pprof/profile?seconds=x").status, 400);
  EXPECT_EQ(get(server_.Addr, "/debug/pprof/profile?seconds=0").status, 400);
  EXPECT_EQ(get(server_.Addr, "/debug/pprof/profile?seconds=100000").status, 400);
  EXPECT_EQ(fetch(server_.Addr, "DELETE /debug/pprof/ HTTP/1.1\r\n\r\n").status, 405);
}

TEST_F(ServerTest, BoundsWhatClientsSend) {
  EXPECT_EQ(fetch(server_.Addr, "garbage\r\n\r\n").status, 400);
  EXPECT_EQ(fetch(server_.Addr,
                  "GET /debug/pprof/ HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")
                .status,
            431);
  // Just the header announces a large body and none follows, so the server has to answer from
  // Content-Length alone instead of waiting for the bytes.
  EXPECT_EQ(
      fetch(server_.Addr, "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n")
          .status,
      413);
  EXPECT_EQ(
      fetch(server_.Addr, "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: -1\r\n\r\n").status,
      400);

  // Clients that send nothing hold no request slot past closing: Close ends
  // them and returns.
  std::vector<std::unique_ptr<net::TCPConn>> idle;
  for (int i = 0; i < 6; ++i) {
    auto c = net::Dialer{}.DialTCP(base::Context::Background(), server_.Addr);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  server_.Close();
  // Closing again must do nothing; TearDown then calls Close once more.
  server_.Close();
}

#if defined(__linux__)
TEST_F(ServerTest, CPUProfileAndSymbols) {
  auto p = get(server_.Addr, "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_NE(p.head.find("application/octet-stream"), std::string::npos);
  // The profile starts with its header words: 0, 3 (header size), 0 (version),
  // the sampling period in microseconds, 0.
  ASSERT_GE(p.body.size(), 5 * sizeof(std::uintptr_t));
  // Copied out because the bytes of a string need not be aligned for uintptr_t.
  std::uintptr_t words[5];
  std::memcpy(words, p.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);

  // The body is two hexadecimal addresses joined by a plus, the first being that of strlen.
  // Content-Length is taken from the finished body, as the number of digits varies from run to
  // run.
  auto sym = fetch(server_.Addr, [] {
    const std::string body = "0x" + [] {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%zx", reinterpret_cast<std::uintptr_t>(&std::strlen));
      return std::string(buf);
    }() + "+0x1";
    return "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }());
  EXPECT_EQ(sym.status, 200);
  EXPECT_TRUE(sym.body.starts_with("num_symbols: 1\n"));
  EXPECT_NE(sym.body.find("strlen"), std::string::npos) << sym.body;
}
#else
TEST_F(ServerTest, ProfilesAreNotAvailable) {
  EXPECT_EQ(get(server_.Addr, "/debug/pprof/profile?seconds=1").status, 501);
}
#endif

TEST(Start, RefusesBeyondLoopback) {
  auto s = Start("0.0.0.0:0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "pprof address \"0.0.0.0:0\": not a loopback address");
  // The host passes the loopback check here, so the refusal comes from the port, which must be
  // numeric.
  EXPECT_EQ(Start("127.0.0.1:http").error().Message(),
            "pprof: port \"http\": a number from 0 to 65535");
}

}  // namespace
}  // namespace pprof
