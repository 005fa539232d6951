/*
 * Runs the TCP listener, a thread for each connection and the list of open tunnels. The accept
 * thread gives a new connection a worker, which does the TLS handshake and hands the stream to the
 * HTTP/2 or HTTP/1.1 code as ALPN decides. A tunnel is listed while runTunnel runs it, and
 * Broadcast and SendPacket reach it through that list. mu_ guards the lists and closed_; Close
 * sets closed_ first, then breaks the connections and joins the threads.
 */
#include "connectip-server/server.h"

#include "base/base64.h"
#include "base/fmt.h"
#include "connectip-server/h3_server.h"
#include "connectip-server/tunnel.h"
#include "net/sys.h"
#include "tls/conn.h"

namespace connectipserver {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 10s;
constexpr std::string_view kTemplate = "/.well-known/masque/ip/*/*/";

}  // namespace

base::Result<void> serveHTTP1(Server& s, net::Conn& c);
base::Result<void> serveHTTP2(Server& s, net::Conn& c);

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (!options.Certificate) return base::Fail(base::Error("test server: no certificate"));
  auto key = tls::TicketKey::Generate();
  if (!key) return base::Fail(key.error());
  // HTTP/3 listens on the UDP port of the same number as the TCP port. With a
  // port chosen by the system, another program may hold that UDP port: then
  // take another TCP port and try again.
  const bool anyPort = options.Listen.Port() == 0;
  // At most 20 attempts are made, and the twentieth failure is returned. options is copied each
  // time because a retry needs it again; continue destroys the server built so far, which closes
  // its TCP listener.
  for (int attempt = 1;; ++attempt) {
    auto l = net::TCPListener::Listen(options.Listen);
    if (!l) return base::Fail(l.error());
    std::unique_ptr<Server> s(new Server(options, std::move(*l)));
    s->tls_.Tickets = *key;
    if (s->opt_.HTTP3) {
      auto h3 = h3Listener::Start(*s, s->Addr());
      if (!h3) {
        if (anyPort && attempt < 20 && net::sys::AddressInUse(h3.error())) continue;
        return base::Fail(h3.error());
      }
      s->h3_ = std::move(*h3);
    }
    // Started last, so a server dropped for a retry has no accept thread yet.
    s->acceptor_ = std::jthread([p = s.get()] { p->acceptLoop(); });
    return s;
  }
}

Server::Server(Options o, std::unique_ptr<net::TCPListener> l)
    : opt_(std::move(o)), listener_(std::move(l)) {
  tls_.Creds = opt_.Certificate;
  tls_.NextProtos = opt_.ALPN;
}

Server::~Server() {
  Close();
}

std::string Server::URL() const {
  return "https://" + Addr().String() + opt_.NetworkPath;
}

void Server::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;  // closed
    std::lock_guard lock(mu_);
    // Checked under the same lock with which Close takes workers_, so no worker is added after
    // that.
    if (closed_) return;
    // Finished workers are joined here, so a long run does not pile them up.
    std::erase_if(workers_, [](worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(worker{std::jthread([this, done, raw = std::move(*c)]() mutable {
                                serve(std::move(raw));
                                // The thread's last act, after serve has let go of mu_, so joining
                                // it under mu_ cannot deadlock.
                                done->store(true);
                              }),
                              done});
  }
}

void Server::serve(std::unique_ptr<net::Conn> raw) {
  auto c = tls::Conn::Server(std::move(raw), tls_);
  if (!c) return;
  tls::Conn& conn = **c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Listed before the handshake so that Close can break off a client that stalls in it.
    conns_.push_back(&conn);
  }
  conn.SetDeadline(net::Clock::now() + kHandshakeTimeout);
  if (conn.Handshake()) {
    // A tunnel may stay idle for long, so the time limit covers the handshake alone.
    conn.SetDeadline(net::kNoDeadline);
    if (conn.NegotiatedProtocol() == "h2") {
      (void)serveHTTP2(*this, conn);
    } else {
      (void)serveHTTP1(*this, conn);
    }
  }
  std::lock_guard lock(mu_);
  std::erase(conns_, &conn);
  (void)conn.Close();
}

int Server::decide(const Request& r) const {
  if (opt_.RefuseStatus != 0) return opt_.RefuseStatus;
  if (r.Path != opt_.NetworkPath + std::string(kTemplate)) return 404;
  if (!opt_.Client.empty()) {
    std::string want = "Basic " + base::Base64Encode(opt_.Client + ":" + opt_.Password);
    auto it = std::find_if(r.Headers.begin(), r.Headers.end(),
                           [](const auto& h) { return h.first == "authorization"; });
    if (it == r.Headers.end() || it->second != want) return 401;
  }
  return 0;
}

void Server::recordRequest(const Request& r) {
  std::lock_guard lock(mu_);
  requests_.push_back(r);
}

base::Result<void> Server::runTunnel(const std::shared_ptr<tunnel>& t, net::BufReader& r) {
  {
    std::lock_guard lock(mu_);
    tunnels_.push_back(t);
  }
  auto result = t->run(r);
  // Ended before it is unlisted: a Broadcast may still hold its own pointer to the tunnel, and its
  // sends must fail once the stream is gone.
  t->end();
  std::lock_guard lock(mu_);
  std::erase(tunnels_, t);
  return result;
}

std::shared_ptr<tunnel> Server::newTunnel(net::Conn& stream) {
  return std::make_shared<tunnel>(opt_, stream, packetsIn_, packetsOut_);
}

void Server::Broadcast(const Assignment& a) {
  std::vector<std::shared_ptr<tunnel>> ts;
  {
    std::lock_guard lock(mu_);
    // Copied so that the sends run without mu_; a slow client then does not hold up new
    // connections or Close.
    ts = tunnels_;
  }
  for (auto& t : ts) (void)t->send(a);
}

void Server::SendPacket(std::span<const std::uint8_t> packet) {
  std::vector<std::shared_ptr<tunnel>> ts;
  {
    std::lock_guard lock(mu_);
    ts = tunnels_;
  }
  for (auto& t : ts) (void)t->sendPacket(packet);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Server::OpenTunnels() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(tunnels_.size());
}

void Server::Close() {
  std::vector<worker> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    (void)listener_->Close();
    for (net::Conn* c : conns_) (void)c->Close();
    // Moved out to be joined without the lock, since a worker takes mu_ on its way out of serve.
    workers = std::move(workers_);
  }
  if (acceptor_.joinable()) acceptor_.join();
  workers.clear();  // joins
  if (h3_) h3_->Close();
}

}  // namespace connectipserver
