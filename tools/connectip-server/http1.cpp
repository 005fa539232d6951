// The tunnel request over HTTP/1.1: GET with "Upgrade: connect-ip", answered
// with 101 and followed by capsules on the connection.
#include <chrono>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/strings.h"
#include "capsule/capsule.h"
#include "connectip-server/server.h"
#include "connectip-server/status.h"
#include "connectip-server/tunnel.h"

namespace connectipserver {
namespace {

using namespace std::chrono_literals;

// The empty line that ends the headers counts too, so a request can carry at most 99 of them.
constexpr int kMaxHeaderLines = 100;
// The longest request or header line; the reader's buffer is larger, for
// the capsules that follow.
constexpr std::size_t kMaxLine = 4096;

// A view of the same bytes, not a copy; it is good only as long as they are.
std::string_view text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One line without its CR LF.
base::Result<std::string> readLine(net::BufReader& r) {
  auto line = r.ReadSlice('\n');
  if (!line) return base::Fail(line.error());
  // The size still includes the line end, so with CR LF the text can be 4094 bytes long.
  if (line->size() > kMaxLine) return base::Fail(net::kBufferFull);
  std::string_view s = text(*line);
  s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  // Copied, because the slice lies in the reader's buffer, which later reads reuse.
  return std::string(s);
}

base::Result<Request> readRequest(net::BufReader& r) {
  auto first = readLine(r);
  if (!first) return base::Fail(first.error());
  auto parts = base::Split(*first, ' ');
  if (parts.size() != 3 || parts[2] != "HTTP/1.1") {
    return base::Fail(base::Errorf("bad request line %q", *first));
  }
  Request req{
      .Protocol = "http/1.1", .Method = std::string(parts[0]), .Path = std::string(parts[1])};
  for (int i = 0;; ++i) {
    if (i == kMaxHeaderLines) return base::Fail(base::Error("too many header lines"));
    auto line = readLine(r);
    if (!line) return base::Fail(line.error());
    if (line->empty()) break;
    // Only the first colon splits, so "Host: a.example:443" gives the name "host" and the value
    // "a.example:443".
    auto colon = line->find(':');
    if (colon == std::string::npos) return base::Fail(base::Errorf("bad header line %q", *line));
    std::string name = base::ToLowerASCII(line->substr(0, colon));
    std::string value(base::TrimSpace(std::string_view(*line).substr(colon + 1)));
    // Must come before the move below empties value. If Host is repeated, the last one sets
    // Authority.
    if (name == "host") req.Authority = value;
    req.Headers.emplace_back(std::move(name), std::move(value));
  }
  return req;
}

// Gives the first match, or an empty string if there is none. Names were lowercased by
// readRequest(), so `name` must be lower case.
std::string header(const Request& r, std::string_view name) {
  for (const auto& [n, v] : r.Headers) {
    if (n == name) return v;
  }
  return "";
}

// Waits for the client to hang up after a refusal, so the answer is read
// before the connection goes.
void drain(net::Conn& c) {
  // One fixed deadline for the whole loop: a client that keeps sending can't extend it.
  c.SetReadDeadline(net::Clock::now() + 2s);
  std::uint8_t buf[512];
  while (c.Read(buf)) {
  }
}

}  // namespace

base::Result<void> serveHTTP1(Server& s, net::Conn& c) {
  net::BufReader r(c, capsule::kReadBuffer);
  auto req = readRequest(r);
  // A request that can't be parsed gets no HTTP answer; the error just goes to the caller.
  if (!req) return base::Fail(req.error());
  s.recordRequest(*req);
  const Options& opt = s.options();

  int status = 0;
  // Connection may list several options, such as "keep-alive, Upgrade", so it is searched for the
  // word, while Upgrade must match as a whole, in either case.
  bool upgrade =
      base::EqualFoldASCII(header(*req, "upgrade"), "connect-ip") &&
      base::ToLowerASCII(header(*req, "connection")).find("upgrade") != std::string::npos;
  if (req->Method != "GET" || !upgrade) {
    status = 400;
  } else {
    status = s.decide(*req);
  }
  if (status != 0) {
    std::string resp = base::Sprintf("HTTP/1.1 %d %s\r\n", status, ReasonPhrase(status));
    if (opt.RefuseStatus != 0 && !opt.MovedURL.empty()) {
      resp += "Connect-Ip-Moved: " + opt.MovedURL + "\r\n";
    }
    if (status == 401) resp += "WWW-Authenticate: Basic realm=\"connect-ip\"\r\n";
    // The zero length tells the client that the answer ends here, without waiting for the
    // connection to close.
    resp += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (auto w =
            c.Write(std::span(reinterpret_cast<const std::uint8_t*>(resp.data()), resp.size()));
        !w) {
      return w;
    }
    drain(c);
    return base::Ok();
  }

  std::string resp =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
      "Upgrade: connect-ip\r\n";
  if (!opt.CapsuleProtocol.empty()) resp += "Capsule-Protocol: " + opt.CapsuleProtocol + "\r\n";
  resp += "\r\n";
  if (auto w = c.Write(std::span(reinterpret_cast<const std::uint8_t*>(resp.data()), resp.size()));
      !w) {
    return w;
  }
  // The tunnel starts only after the 101 is written, so no capsule can precede it. It keeps the
  // reader that parsed the request, since that may already have buffered the client's first
  // capsules.
  return s.runTunnel(s.newTunnel(c), r);
}

}  // namespace connectipserver
