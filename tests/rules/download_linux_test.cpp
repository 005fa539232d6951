// Download through the platform's HTTPS client against a local HTTPS server
// with a test CA.
#ifdef __linux__

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fmt.h"
#include "net/tcp.h"
#include "rules/download.h"
#include "testca/testca.h"
#include "tls/conn.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Serves one connection after another on 127.0.0.1: the TLS handshake, the
// request head, then `handle` writes the response. Every read and write is
// bounded by a deadline.
class httpsServer {
 public:
  using Handler = std::function<void(net::Conn& conn, const std::string& head)>;

  explicit httpsServer(Handler handle) : handle_(std::move(handle)) {
    char tmpl[] = "/tmp/vl-download-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto ca = testca::Authority::New();
    auto leaf = ca->IssueLocalhost();
    EXPECT_TRUE(ca->WriteFiles(dir_, *leaf));
    tls_.Creds = *leaf->ServerCredentials();
    auto l = net::TCPListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~httpsServer() {
    (void)listener_->Close();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string URL(const std::string& path) const {
    return base::Sprintf("https://%s%s", listener_->Addr(), path);
  }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  int Requests() const { return requests_.load(); }

 private:
  void serve() {
    for (;;) {
      auto raw = listener_->Accept();
      if (!raw) return;
      (*raw)->SetDeadline(net::Clock::now() + 10s);
      auto conn = tls::Conn::Server(std::move(*raw), tls_);
      if (!conn || !(*conn)->Handshake()) continue;
      std::string head;
      std::uint8_t buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto n = (*conn)->Read(buf);
        if (!n) break;
        head.append(reinterpret_cast<char*>(buf), *n);
      }
      if (head.find("\r\n\r\n") == std::string::npos) continue;
      requests_++;
      handle_(**conn, head);
      (void)(*conn)->Close();
    }
  }

  Handler handle_;
  std::string dir_;
  tls::Config tls_;
  std::unique_ptr<net::TCPListener> listener_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

void send(net::Conn& c, const std::string& s) {
  (void)c.Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string response(const std::string& status, const std::string& body,
                     const std::string& extra = "") {
  return base::Sprintf("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n%s", status,
                       body.size(), extra, body);
}

base::Result<std::vector<std::uint8_t>> download(const httpsServer& s, const std::string& path,
                                                 std::size_t limit,
                                                 std::chrono::milliseconds timeout = 20s) {
  auto client = rules::NewHTTPClient(s.CAFile());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto r = rules::Download(ctx, *client, s.URL(path), limit);
  cancel();
  return r;
}

TEST(DownloadHTTPS, BodyLimitAndStatus) {
  httpsServer server([](net::Conn& c, const std::string& head) {
    if (head.starts_with("GET /exact ")) send(c, response("200 OK", std::string(100, 'a')));
    if (head.starts_with("GET /over ")) send(c, response("200 OK", std::string(5000, 'b')));
    if (head.starts_with("GET /missing ")) send(c, response("404 Not Found", "no\n"));
    if (head.starts_with("GET /odd "))
      send(c, response("503 \x01\x7f"
                       "Busy",
                       ""));
  });
  auto exact = download(server, "/exact", 100);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(std::string(exact->begin(), exact->end()), std::string(100, 'a'));

  auto over = download(server, "/over", 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the list is larger than 100 bytes");

  auto missing = download(server, "/missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "downloading the list: 404 Not Found");

  auto odd = download(server, "/odd", 100);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "downloading the list: 503 Busy");
}

TEST(DownloadHTTPS, SlowServerMeetsTheDeadline) {
  httpsServer server([](net::Conn& c, const std::string&) {
    send(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    // Hold the connection until the client gives up (bounded by the
    // connection's deadline).
    std::uint8_t buf[16];
    while (c.Read(buf)) {
    }
  });
  auto got = download(server, "/slow", 4096, 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "downloading the list: context deadline exceeded");
}

// Redirects lead to https only; an untrusted certificate is refused.
TEST(DownloadHTTPS, RedirectsAndTrust) {
  httpsServer server([](net::Conn& c, const std::string& head) {
    if (head.starts_with("GET /to-https ")) {
      send(c, response("302 Found", "", "Location: /list\r\n"));
    } else if (head.starts_with("GET /to-http ")) {
      send(c, response("302 Found", "", "Location: http://127.0.0.1:1/list\r\n"));
    } else {
      send(c, response("200 OK", "10.0.0.0/8\n"));
    }
  });
  auto followed = download(server, "/to-https", 100);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(std::string(followed->begin(), followed->end()), "10.0.0.0/8\n");

  auto plain = download(server, "/to-http", 100);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().Message(), StartsWith("downloading the list: "));

  auto systemRoots = rules::NewHTTPClient();
  const int before = server.Requests();
  auto untrusted =
      rules::Download(base::Context::Background(), *systemRoots, server.URL("/list"), 100);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Message(), StartsWith("downloading the list: "));
  EXPECT_EQ(server.Requests(), before);
}

}  // namespace

#endif  // __linux__
