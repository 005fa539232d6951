/*
 * Turns calls from any thread into work for the endpoint's loop thread, which makes the ngtcp2
 * calls once it runs. Opening a stream waits for the loop's answer, writes and resets are posted
 * without waiting, and datagrams and consumed byte counts go into lists in connState, under its
 * mu, followed by a wake. Dial sets up socket, endpoint and connection state, starts the loop and
 * waits for the handshake. The endpoint of a listener is shared by the connections it accepts.
 */
#include "quic/conn.h"

#include <gnutls/crypto.h>

#include "base/fmt.h"
#include "net/sys.h"
#include "quic/endpoint.h"

namespace quic {
namespace {

// Falls back to net::kClosed when no error is recorded, as can be the case when the loop refuses a
// command.
base::Error errorOf(connState& st) {
  std::lock_guard lock(st.mu);
  return st.err.value_or(net::kClosed);
}

bool endedOf(connState& st) {
  std::lock_guard lock(st.mu);
  return st.err.has_value();
}

// A connection over the UDP socket of an endpoint, whose loop owns it.
class udpConn final : public Conn {
 public:
  udpConn(std::shared_ptr<endpoint> ep, std::shared_ptr<connState> st)
      : ep_(std::move(ep)), st_(std::move(st)) {}
  ~udpConn() override;

  void SetHandler(Handler* h) override;
  base::Result<std::int64_t> OpenBidiStream() override;
  base::Result<std::int64_t> OpenUniStream() override;
  base::Result<void> Write(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  void ResetStream(std::int64_t id, std::uint64_t code) override;
  void Consume(std::int64_t id, std::size_t n) override;
  base::Result<void> SendDatagram(std::span<const std::uint8_t> data) override;
  std::size_t MaxDatagramSize() const override;
  void Close(std::uint64_t code, std::string_view reason) override;
  const base::Signal& Done() const override;
  std::optional<base::Error> Err() const override;
  const std::string& ALPN() const override;
  bool Resumed() const override;
  std::uint64_t PeerMaxDatagramFrameSize() const override;
  const netip::AddrPort& RemoteAddr() const override;

 private:
  std::shared_ptr<endpoint> ep_;
  std::shared_ptr<connState> st_;
};

}  // namespace

// A dialed connection has its endpoint to itself and stops it here; a listener's endpoint goes on
// serving the other connections.
udpConn::~udpConn() {
  Close(0, {});
  if (!ep_->server()) ep_->shutdown();
}

void udpConn::SetHandler(Handler* h) {
  std::shared_ptr<connState> st = st_;
  auto apply = [st, h] {
    // deliver() below locks handlerMu again on the same thread, so this mutex has to be a
    // recursive one.
    std::lock_guard lock(st->handlerMu);
    st->handler = h;
    // With a null handler the pending events stay where they are, and later ones join them until
    // another handler is set.
    if (h == nullptr) return;
    std::vector<pendingEvent> pending;
    pending.swap(st->pending);
    for (pendingEvent& e : pending) st->deliver(std::move(e));
  };
  // On the loop thread, so that events keep coming from one thread only.
  auto r = ep_->call<bool>([&apply] {
    // call() hands back this lambda's result, so apply is still alive on the caller's stack when
    // the loop runs it.
    apply();
    return base::Result<bool>(true);
  });
  if (!r) apply();  // the loop has stopped: nothing else delivers any more
}

base::Result<std::int64_t> udpConn::OpenBidiStream() {
  std::shared_ptr<connState> st = st_;
  return ep_->call<std::int64_t>([st]() -> base::Result<std::int64_t> {
    // Tested on the loop thread, where end() sets it: after that st->conn is deleted and null.
    if (st->ended) return base::Fail(errorOf(*st));
    std::int64_t id;
    // No per-stream pointer is given to ngtcp2; the callbacks find a stream by its id in
    // connState::streams.
    if (int rv = ngtcp2_conn_open_bidi_stream(st->conn, &id, nullptr); rv != 0) {
      return base::Fail(base::Errorf("quic: opening a stream: %s", ngtcp2_strerror(rv)));
    }
    return id;
  });
}

base::Result<std::int64_t> udpConn::OpenUniStream() {
  std::shared_ptr<connState> st = st_;
  return ep_->call<std::int64_t>([st]() -> base::Result<std::int64_t> {
    if (st->ended) return base::Fail(errorOf(*st));
    std::int64_t id;
    if (int rv = ngtcp2_conn_open_uni_stream(st->conn, &id, nullptr); rv != 0) {
      return base::Fail(base::Errorf("quic: opening a stream: %s", ngtcp2_strerror(rv)));
    }
    return id;
  });
}

base::Result<void> udpConn::Write(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  // Spares the copy for a connection known to have ended. It may still end before the loop runs
  // the command, in which case queueWrite drops the data, so Ok means accepted, not sent.
  if (endedOf(*st_)) return base::Fail(errorOf(*st_));
  std::shared_ptr<connState> st = st_;
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  if (!ep_->post([st, id, copy = std::move(copy), fin]() mutable {
        st->queueWrite(id, std::move(copy), fin);
      })) {
    return base::Fail(errorOf(*st_));
  }
  return base::Ok();
}

void udpConn::ResetStream(std::int64_t id, std::uint64_t code) {
  std::shared_ptr<connState> st = st_;
  (void)ep_->post([st, id, code] { st->resetStream(id, code); });
}

void udpConn::Consume(std::int64_t id, std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(st_->mu);
    // Only recorded here; takeQueued passes the credit to ngtcp2 on the loop thread, which the
    // wake below gets going.
    st_->consumed.emplace_back(id, n);
  }
  ep_->wake();
}

base::Result<void> udpConn::SendDatagram(std::span<const std::uint8_t> data) {
  const std::size_t max = st_->maxDatagram.load();
  // A limit of 0 has several causes, so the error is picked in order: the connection has ended,
  // the peer takes no datagrams, or this one is too large.
  if (data.size() > max) {
    if (endedOf(*st_)) return base::Fail(errorOf(*st_));
    if (max == 0) return base::Fail(base::Error("quic: the peer takes no datagrams"));
    return base::Fail(base::Error::WithDetail(
        base::Sprintf("quic: datagram of %d bytes too large (at most %d)", data.size(), max),
        DatagramTooLarge{max}));
  }
  {
    std::unique_lock lock(st_->mu);
    if (ep_->onLoop()) {
      // The loop cannot wait for itself: a full queue loses the datagram.
      if (st_->err) return base::Fail(*st_->err);
      if (st_->outstanding >= kMaxQueuedDatagrams) return base::Ok();
    }
    // flush() makes room and end() sets err; both notify, so a waiting sender also wakes when the
    // connection ends.
    st_->space.wait(lock, [&] { return st_->err || st_->outstanding < kMaxQueuedDatagrams; });
    if (st_->err) return base::Fail(*st_->err);
    std::vector<std::uint8_t> buf;
    // Buffers that flush() has finished with are used again, which saves an allocation per
    // datagram when their capacity suffices.
    if (!st_->spare.empty()) {
      buf = std::move(st_->spare.back());
      st_->spare.pop_back();
    }
    buf.assign(data.begin(), data.end());
    st_->queue.push_back(std::move(buf));
    // Counts a datagram from here until flush() is through with it, also after it has moved from
    // queue to datagrams, so the limit covers both lists.
    ++st_->outstanding;
  }
  ep_->wake();
  return base::Ok();
}

std::size_t udpConn::MaxDatagramSize() const {
  return st_->maxDatagram.load();
}

void udpConn::Close(std::uint64_t code, std::string_view reason) {
  if (st_->done.IsClosed()) return;
  std::shared_ptr<connState> st = st_;
  (void)ep_->post([st, code, reason = std::string(reason)] { st->closeLocally(code, reason); });
  // A handler calls this from inside ngtcp2, which must not see its
  // connection go away under it: the loop closes it right after.
  if (ep_->onLoop()) return;
  // Every connection has ended by the time the loop stops taking commands.
  st_->done.Wait();
}

const base::Signal& udpConn::Done() const {
  return st_->done;
}

std::optional<base::Error> udpConn::Err() const {
  std::lock_guard lock(st_->mu);
  return st_->err;
}

// Read without a lock, like the next three: the first three values are set by onHandshake before
// it closes the handshake signal, and the remote address is set by Dial before the loop starts.
const std::string& udpConn::ALPN() const {
  return st_->alpn;
}
bool udpConn::Resumed() const {
  return st_->resumed;
}
std::uint64_t udpConn::PeerMaxDatagramFrameSize() const {
  return st_->peerMaxDatagramFrame;
}
const netip::AddrPort& udpConn::RemoteAddr() const {
  return st_->remote;
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const netip::AddrPort& server,
                                         const Config& config, const net::ControlFunc& control) {
  // An IPv4-mapped server address is unwrapped first, so that it gets an IPv4 socket and is named
  // "udp4" in errors.
  const netip::Addr ip = server.Addr().Unmap();
  const char* network = ip.Is4() ? "udp4" : "udp6";
  const netip::AddrPort to(ip, server.Port());
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("quic: dial %s %s: %w", network, to.String(), cause));
  };
  if (auto err = ctx.Err()) return fail(*err);

  auto raw = net::sys::OpenSocket(ip, false);
  if (!raw) return fail(raw.error());
  net::RawSocket sock = *raw;
  auto waker = net::sys::OpenWaker();
  if (!waker) {
    // No endpoint has taken the socket yet, so it is closed by hand here.
    net::sys::CloseSocket(sock);
    return fail(waker.error());
  }
  auto ep = std::make_shared<endpoint>(sock, *waker, false);
  const netip::Addr any = ip.Is4() ? netip::Addr::From4({}) : netip::Addr::From16({});
  if (control) {
    // Runs before bind and connect, because some socket options have an effect only when set by
    // then.
    if (auto r = control(network, to, sock); !r) return fail(r.error());
  }
  if (auto r = net::sys::Bind(sock, netip::AddrPort(any, 0)); !r) return fail(r.error());
  if (auto r = net::sys::StartConnect(sock, to); !r) return fail(r.error());
  // Asked after the connect, when the system has picked a concrete local address in place of the
  // wildcard; init() builds the ngtcp2 path from it.
  auto local = net::sys::LocalAddr(sock);
  if (!local) return fail(local.error());
  ep->local = *local;

  auto st = std::make_shared<connState>(ep.get(), config, false);
  st->remote = to;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  // The loop has not started, so this thread may still use the ngtcp2 state. add() also comes
  // before start(), so the loop finds the connection from the outset.
  if (auto r = st->init(&dcid, &scid, nullptr, NGTCP2_PROTO_VER_V1); !r) return fail(r.error());
  ep->add(st);
  ep->start();
  std::unique_ptr<Conn> conn = std::make_unique<udpConn>(ep, st);

  base::Select(ctx, st->handshake);
  // Tests the handshake and not the context: when both end together, the finished handshake wins.
  // After end() the signal is closed as well, with established still false.
  if (!st->handshake.IsClosed()) {
    conn->Close();
    return fail(*ctx.Err());
  }
  // Whether the connection has ended by now does not matter: one that the
  // peer closes right after the handshake is dialed, and ends like any other.
  if (!st->established) return fail(errorOf(*st));
  return conn;
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const netip::AddrPort& at,
                                                         const Config& config) {
  auto raw = net::sys::OpenSocket(at.Addr(), false);
  if (!raw) return base::Fail(raw.error());
  net::RawSocket sock = *raw;
  auto waker = net::sys::OpenWaker();
  if (!waker) {
    net::sys::CloseSocket(sock);
    return base::Fail(waker.error());
  }
  auto ep = std::make_shared<endpoint>(sock, *waker, true);
  if (auto r = net::sys::Bind(sock, at); !r) return base::Fail(r.error());
  auto local = net::sys::LocalAddr(sock);
  if (!local) return base::Fail(local.error());
  ep->local = *local;
  // Set before start(), so the loop thread sees the complete configuration without a lock.
  ep->serverConfig = config;
  ep->start();
  return std::unique_ptr<Listener>(new Listener(ep, *local));
}

Listener::~Listener() {
  Close();
}

base::Result<std::unique_ptr<Conn>> Listener::Accept(const base::Context& ctx) {
  auto st = ep_->accept(ctx);
  if (!st) return base::Fail(st.error());
  // The connection shares ownership of the endpoint, which therefore outlives the Listener object
  // if need be.
  return std::unique_ptr<Conn>(std::make_unique<udpConn>(ep_, std::move(*st)));
}

// Runs again from the destructor after an explicit Close, so shutdown() has to bear repeated
// calls.
void Listener::Close() {
  ep_->shutdown();
}

}  // namespace quic
