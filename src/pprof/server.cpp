/*
 * Serves the profiling routes over plain HTTP/1.1, one request per connection. Start checks and
 * binds the address and launches an accept thread, which gives each admitted connection a thread
 * that reads a request, passes it to Handler and writes the response. The lists of connections,
 * threads and ended thread ids are shared under mu_. The returned Close has to be called for the
 * accept thread to end, since that thread holds a reference to its own server.
 */
#include <charconv>
#include <list>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/http_status.h"
#include "base/strings.h"
#include "net/tcp.h"
#include "pprof/pprof.h"

namespace pprof {

namespace {

using namespace std::chrono_literals;

// A request's headers must arrive within this time and fit this size; a
// client that is slower or larger is dropped.
constexpr auto kHeaderTimeout = 10s;
constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;
// Requests served at once; further connections are closed unanswered.
constexpr int kMaxActive = 4;

// Connection: close tells the client that no second request is read here. The write deadline
// bounds how long a client that stops reading can hold one of the kMaxActive places.
void reply(net::Conn& c, const Response& r) {
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
      r.Status, base::StatusText(r.Status), r.ContentType, r.Body.size());
  out += r.Body;
  c.SetWriteDeadline(net::Clock::now() + 30s);
  (void)c.Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

// Reads one request: the head within kHeaderTimeout, then a body of at most
// kMaxBody bytes. A malformed or oversized request is answered with its
// status and no request.
std::optional<Request> readRequest(net::Conn& c, std::optional<Response>& refusal) {
  // One absolute deadline, not renewed below, so reading the body falls under it as well.
  c.SetReadDeadline(net::Clock::now() + kHeaderTimeout);
  std::string buf;
  std::size_t headEnd;
  std::uint8_t chunk[4096];
  // A read adds up to 4096 bytes, so buf can pass kMaxHeader before the loop stops; a terminator
  // found beyond the limit, say at offset 17000, is still refused below.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos && buf.size() <= kMaxHeader) {
    auto n = c.Read(chunk);
    if (!n) return std::nullopt;
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
  if (headEnd == std::string::npos || headEnd > kMaxHeader) {
    refusal = Response{431, "text/plain; charset=utf-8", "request header too large\n"};
    return std::nullopt;
  }
  const std::string_view head = std::string_view(buf).substr(0, headEnd);
  // Splitting at '\n' leaves the '\r' on the lines; the TrimSpace calls have to take it off before
  // anything is compared or parsed.
  auto lines = base::Split(head, '\n');
  auto parts = base::Split(base::TrimSpace(lines[0]), ' ');
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.") || parts[0].empty() ||
      !parts[1].starts_with('/')) {
    refusal = Response{400, "text/plain; charset=utf-8", "malformed request\n"};
    return std::nullopt;
  }
  Request r;
  r.Method = std::string(parts[0]);
  std::string_view target = parts[1];
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    r.Query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  r.Path = std::string(target);

  std::size_t length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualFoldASCII(base::TrimSpace(line.substr(0, colon)), "content-length")) continue;
    std::string_view v = base::TrimSpace(line.substr(colon + 1));
    // length is unsigned, so from_chars rejects "-1", and a number too large for size_t fails too;
    // "12x" stops early and is refused by the second test.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    if (ec != std::errc() || end != v.data() + v.size()) {
      refusal = Response{400, "text/plain; charset=utf-8", "malformed content length\n"};
      return std::nullopt;
    }
    if (length > kMaxBody) {
      refusal = Response{413, "text/plain; charset=utf-8", "request body too large\n"};
      return std::nullopt;
    }
  }
  // Reading the head may already have taken in part of the body, or bytes beyond it: the loop adds
  // what is lacking and resize cuts the excess. Without a Content-Length the body is empty.
  r.Body = buf.substr(headEnd + 4);
  while (r.Body.size() < length) {
    auto n = c.Read(chunk);
    if (!n) return std::nullopt;
    r.Body.append(reinterpret_cast<const char*>(chunk), *n);
  }
  r.Body.resize(std::min(r.Body.size(), length));
  return r;
}

class server : public std::enable_shared_from_this<server> {
 public:
  server(std::unique_ptr<net::TCPListener> l, base::Context ctx, base::CancelFunc cancel)
      : listener_(std::move(l)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // already.
  void start() {
    accept_ = std::thread([self = shared_from_this()] { self->acceptLoop(); });
  }

  void close() {
    // Cancelled before the listener closes, so that the accept loop finds the context ended when
    // Accept fails, and returns instead of retrying.
    cancel_();
    (void)listener_->Close();
    if (accept_.joinable()) accept_.join();
    std::list<std::thread> done;
    {
      // The accept thread has been joined, so nothing is added to these lists any more.
      std::lock_guard lock(mu_);
      for (auto& c : active_) (void)c->Close();
      done = std::move(threads_);
    }
    // Joined without the lock: a request thread takes mu_ as its last step, and waiting for it
    // with mu_ held would deadlock.
    for (auto& t : done) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) {
        // Closed, or out of descriptors for a moment.
        if (ctx_.WaitFor(100ms)) return;
        continue;
      }
      std::shared_ptr<net::TCPConn> conn = std::move(*c);
      std::lock_guard lock(mu_);
      reapLocked();
      // The context is tested too because close() may have cancelled it after this connection was
      // accepted.
      if (static_cast<int>(active_.size()) >= kMaxActive || ctx_.Done()) {
        (void)conn->Close();
        continue;
      }
      active_.push_back(conn);
      threads_.emplace_back([this, conn] {
        serve(*conn);
        (void)conn->Close();
        std::lock_guard l(mu_);
        active_.remove(conn);
        // A thread cannot join itself, so it leaves its id for the reapLocked call of the next
        // accepted connection.
        finished_.push_back(std::this_thread::get_id());
      });
    }
  }

  // Joins the threads whose requests have ended.
  void reapLocked() {
    // Needs mu_ held. A listed thread added its id under mu_ as its last act, so the join hardly
    // waits.
    for (auto id : finished_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          it->join();
          threads_.erase(it);
          break;
        }
      }
    }
    finished_.clear();
  }

  void serve(net::Conn& c) {
    std::optional<Response> refusal;
    auto r = readRequest(c, refusal);
    if (!r) {
      if (refusal) reply(c, *refusal);
      return;
    }
    if (r->Method != "GET" && r->Method != "POST") {
      reply(c, Response{405, "text/plain; charset=utf-8", "method not allowed\n"});
      return;
    }
    reply(c, Handler(ctx_, *r));
  }

  std::unique_ptr<net::TCPListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::shared_ptr<net::TCPConn>> active_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace

base::Result<Server> Start(std::string_view addr) {
  if (auto c = Check(addr); !c) return base::Fail(c.error());
  auto split = SplitHostPort(addr);
  std::uint16_t port = 0;
  const std::string& p = split->second;
  // Parsing into 16 bits makes 65536 fail as out of range; "80a" is caught by the end test.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) {
    return base::Fail(base::Errorf("pprof: port %q: a number from 0 to 65535", p));
  }
  netip::Addr ip = split->first == "localhost" ? *netip::Addr::Parse("127.0.0.1")
                                               : *netip::Addr::Parse(split->first);
  auto l = net::TCPListener::Listen(netip::AddrPort(ip, port));
  if (!l) return base::Fail(base::Errorf("pprof: %w", l.error()));
  const netip::AddrPort bound = (*l)->Addr();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = std::make_shared<server>(std::move(*l), ctx, cancel);
  s->start();
  // Copies of the returned Server share this flag, so close() runs once; a second caller waits in
  // call_once until the first is through.
  auto once = std::make_shared<std::once_flag>();
  return Server{bound, [s, once] { std::call_once(*once, [&] { s->close(); }); }};
}

}  // namespace pprof
