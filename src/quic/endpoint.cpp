/*
 * Runs the loop thread that carries packets between one UDP socket and the QUIC connections on it.
 * Each turn runs posted commands, flushes the connections, sends what they queued, waits for the
 * socket, the waker or the nearest timer, then reads and fires expired timers. Commands, the stop
 * flag and the accept queue are what other threads touch, under locks or atomics; connections,
 * routes and buffers belong to the loop. A server finds the connection by the destination ID in
 * the packet, while a client hands each packet to its single connection.
 */
#include "quic/endpoint.h"

#include <gnutls/crypto.h>

#include <algorithm>

#include "net/sys.h"

namespace quic {
namespace {

// Length of the connection IDs a server issues.
constexpr std::size_t kServerCIDLen = 18;
// Datagrams read in one go before the loop sends again.
constexpr std::size_t kMaxReads = 64;

}  // namespace

endpoint::endpoint(net::RawSocket sock, net::RawSocket waker, bool server)
    : sock_(sock), waker_(waker), server_(server) {
  for (std::size_t i = 0; i < kRecvSlots; ++i) {
    // Each slot is a fixed view into rbuf_ (slot 3 starts at byte 12288), so rbuf_ must not be
    // resized afterwards.
    in_[i].buf = std::span(rbuf_).subspan(i * kMaxUDPPayload, kMaxUDPPayload);
  }
  outBuf_.reserve(net::sys::kMaxBatch * 1500);
  out_.reserve(net::sys::kMaxBatch);
}

endpoint::~endpoint() {
  shutdown();
  net::sys::CloseSocket(sock_);
  net::sys::CloseWaker(waker_);
}

void endpoint::start() {
  // Beyond the system's default where allowed: the default drops bursts.
  (void)net::sys::SetBuffers(sock_, kSocketBuffer);
  thread_ = std::thread([this] { run(); });
}

void endpoint::shutdown() {
  // Set before the wake, so that the turn it causes sees the flag.
  stopping_.store(true);
  wake();
  if (thread_.joinable() && !onLoop()) thread_.join();
}

bool endpoint::post(std::function<void()> fn) {
  {
    std::lock_guard lock(cmdMu_);
    if (stopped_) return false;
    commands_.push_back(std::move(fn));
  }
  wake();
  return true;
}

void endpoint::wake() {
  // Only the first wake since the loop last cleared the flag signals; later ones are covered by
  // the turn already due.
  if (!wakePending_.exchange(true)) net::sys::SignalWaker(waker_);
}

void endpoint::runCommands() {
  for (;;) {
    std::vector<std::function<void()>> cmds;
    {
      std::lock_guard lock(cmdMu_);
      // Taken out under the lock but run without it, so a command may itself post; the outer loop
      // picks that one up in the same turn.
      cmds.swap(commands_);
    }
    if (cmds.empty()) return;
    for (auto& fn : cmds) fn();
  }
}

void endpoint::add(std::shared_ptr<connState> c) {
  conns_.push_back(std::move(c));
}

void endpoint::route(const std::vector<std::uint8_t>& cid, connState* c) {
  routes_[cid] = c;
}

void endpoint::unroute(const std::vector<std::uint8_t>& cid) {
  routes_.erase(cid);
}

void endpoint::connEnded(connState* c) {
  // routes_ holds raw pointers, so they must go before conns_ drops its reference.
  for (const auto& cid : c->cids) routes_.erase(cid);
  c->cids.clear();
}

void endpoint::handshakeDone(connState* c) {
  {
    std::lock_guard lock(acceptMu_);
    if (acceptClosed_) return;
    acceptQueue_.push_back(c->shared_from_this());
  }
  acceptCV_.notify_all();
}

base::Result<std::shared_ptr<connState>> endpoint::accept(const base::Context& ctx) {
  std::weak_ptr<endpoint> self = weak_from_this();
  base::StopFunc stop = base::AfterFunc(ctx, [self] {
    if (auto ep = self.lock()) {
      // Taking the lock keeps the notification from falling between a waiter's check of ctx and
      // its going to sleep.
      std::lock_guard lock(ep->acceptMu_);
      ep->acceptCV_.notify_all();
    }
  });
  std::unique_lock lock(acceptMu_);
  acceptCV_.wait(lock, [&] { return !acceptQueue_.empty() || acceptClosed_ || ctx.Done(); });
  base::Result<std::shared_ptr<connState>> out = base::Fail(net::kClosed);
  if (acceptClosed_) {
    out = base::Fail(net::kClosed);
  } else if (!acceptQueue_.empty()) {
    // A connection that is ready is returned even if ctx is done as well.
    out = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
  } else {
    out = base::Fail(*ctx.Err());
  }
  lock.unlock();
  stop();
  return out;
}

void endpoint::sendPacket(const netip::AddrPort& to, std::span<const std::uint8_t> packet) {
  if (blocked_) return;  // lost like on a congested path; QUIC sends it again
  // An offset, not a pointer: outBuf_ may move as it grows.
  out_.push_back(outgoing{outBuf_.size(), packet.size(), to});
  outBuf_.insert(outBuf_.end(), packet.begin(), packet.end());
  if (out_.size() >= net::sys::kMaxBatch) sendQueued();
}

void endpoint::sendQueued() {
  std::size_t first = 0;
  while (first < out_.size()) {
    std::array<net::sys::OutDatagram, net::sys::kMaxBatch> msgs;
    const std::size_t n = std::min(out_.size() - first, msgs.size());
    for (std::size_t i = 0; i < n; ++i) {
      const outgoing& o = out_[first + i];
      msgs[i] = {std::span(outBuf_).subspan(o.at, o.len), o.to};
    }
    auto r = net::sys::SendBatch(sock_, std::span(msgs).first(n), !server_);
    if (!r) {
      // The first one is lost, as on a lossy path; an ICMP report also goes
      // to the client's connection.
      if (!server_ && net::sys::Unreachable(r.error())) pathErr_ = r.error();
      ++first;
      continue;
    }
    if (*r == 0) break;
    first += *r;
  }
  blocked_ = first < out_.size();
  if (!blocked_) {
    out_.clear();
    outBuf_.clear();
    return;
  }
  // Keep what the socket would not take, at the front.
  const std::size_t from = out_[first].at;
  outBuf_.erase(outBuf_.begin(), outBuf_.begin() + std::ptrdiff_t(from));
  out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(first));
  for (auto& o : out_) o.at -= from;
}

void endpoint::reportPathError() {
  if (!pathErr_) return;
  // Taken and cleared before the call, so that an error recorded during it is kept for the next
  // report.
  const base::Error e = std::move(*pathErr_);
  pathErr_.reset();
  if (!conns_.empty()) conns_.front()->pathError(e);
}

void endpoint::run() {
  loopID_.store(std::this_thread::get_id());
  for (;;) {
    // Cleared before the commands are taken: a post that comes too late for this turn then signals
    // again and cuts the wait short.
    wakePending_.store(false);
    runCommands();
    ngtcp2_tstamp ts = now();
    for (auto& c : conns_) {
      c->takeQueued();
      c->flush(ts);
    }
    reportPathError();
    // Read once: a stop that arrives between a check here and the break
    // would leave connections that never end, and their owners waiting.
    const bool stopping = stopping_.load();
    if (stopping) {
      for (auto& c : conns_) c->closeLocally(0, {});
    }
    // A connection that ends while packets are read stays alive until this point of the next turn.
    std::erase_if(conns_, [](const auto& c) { return c->ended; });
    if (!blocked_) sendQueued();
    // A client's loop stops once it has no connection, so the first one must be added, or its
    // command posted, before start().
    if (stopping || (!server_ && conns_.empty())) break;

    ngtcp2_tstamp expiry = UINT64_MAX;
    for (auto& c : conns_) expiry = std::min(expiry, ngtcp2_conn_get_expiry(c->conn));
    // To the microsecond: the congestion controller paces packets closer
    // together than a millisecond.
    std::chrono::microseconds timeout(-1);
    if (expiry != UINT64_MAX) {
      ts = now();
      // Rounded up so the loop does not wake just before the timer: 1500 ns becomes 2 µs. A timer
      // already due gives 0, and the wait is capped at 60 s.
      timeout = std::chrono::microseconds(
          expiry <= ts ? 0 : std::min<ngtcp2_tstamp>((expiry - ts + 999) / 1000, 60'000'000));
    }
    const bool writable = blocked_;
    (void)net::sys::Wait(sock_, writable, waker_, timeout);
    if (writable) {
      // Nothing is read in a turn that began with packets still waiting. If the socket takes none
      // now either, blocked_ stays set.
      sendQueued();
    } else {
      readPackets(now());
    }
    reportPathError();
    ts = now();
    for (auto& c : conns_) {
      if (!c->ended && ngtcp2_conn_get_expiry(c->conn) <= ts) c->onExpiry(ts);
    }
  }
  {
    std::lock_guard lock(acceptMu_);
    acceptClosed_ = true;
    acceptQueue_.clear();
  }
  acceptCV_.notify_all();
  {
    std::lock_guard lock(cmdMu_);
    // Set under the lock, so each post is either refused or run by the runCommands below, and
    // call() is not left waiting.
    stopped_ = true;
  }
  // Commands posted before the stop still run; they find their connection ended.
  runCommands();
  if (!blocked_) sendQueued();
  conns_.clear();
}

void endpoint::readPackets(ngtcp2_tstamp ts) {
  // Sixteen slots per batch make four full batches at most; a batch that is not full means the
  // socket is drained for now.
  for (std::size_t read = 0; read < kMaxReads;) {
    auto r = net::sys::RecvBatch(sock_, in_);
    if (!r) {
      if (!server_ && net::sys::Unreachable(r.error())) pathErr_ = r.error();
      return;
    }
    for (std::size_t i = 0; i < *r; ++i) {
      const net::sys::InDatagram& d = in_[i];
      if (d.truncated) continue;  // longer than announced: dropped
      const auto packet = d.buf.first(d.size);
      if (server_) {
        dispatch(d.from, packet, ts);
      } else {
        if (conns_.empty()) return;
        connState* c = conns_.front().get();
        c->read(c->path, packet, ts);
      }
    }
    if (*r < in_.size()) return;
    read += *r;
  }
}

void endpoint::dispatch(const netip::AddrPort& from, std::span<const std::uint8_t> packet,
                        ngtcp2_tstamp ts) {
  ngtcp2_version_cid vc;
  // Short headers do not carry the length of the ID, so every ID a server issues must have exactly
  // kServerCIDLen bytes.
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kServerCIDLen) != 0) {
    return;  // not QUIC, or a version this side does not speak
  }
  std::vector<std::uint8_t> dcid(vc.dcid, vc.dcid + vc.dcidlen);
  auto it = routes_.find(dcid);
  if (it == routes_.end()) {
    acceptNew(from, packet, ts);
    return;
  }
  connState* c = it->second;
  ngtcp2_sockaddr_union remote;
  // The connection's path with the sender's actual address, so ngtcp2 can notice a peer that has
  // moved.
  ngtcp2_path path = c->path;
  path.remote.addrlen = toSockaddr(from, remote);
  path.remote.addr = &remote.sa;
  c->read(path, packet, ts);
}

void endpoint::acceptNew(const netip::AddrPort& from, std::span<const std::uint8_t> packet,
                         ngtcp2_tstamp ts) {
  if (stopping_.load()) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
  auto c = std::make_shared<connState>(this, serverConfig, true);
  c->remote = from;
  ngtcp2_cid scid;
  scid.datalen = kServerCIDLen;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  // The client's source ID becomes the destination of our packets; the ID it first addressed is
  // passed as the original one.
  if (!c->init(&hd.scid, &scid, &hd.dcid, hd.version)) return;
  for (const auto& cid : c->cids) routes_[cid] = c.get();
  conns_.push_back(c);
  c->read(c->path, packet, ts);
}

}  // namespace quic
