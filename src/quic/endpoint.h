// The event loop behind QUIC connections: one thread that owns a UDP socket
// and the ngtcp2 state of every connection on it. Other threads reach it by
// posting commands and waking it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "net/conn.h"
#include "net/socket.h"
#include "net/sys.h"
#include "netip/netip.h"
#include "quic/conn.h"
#include "quic/tls_session.h"

namespace quic {

class endpoint;

// The most datagrams waiting to be sent before SendDatagram waits.
inline constexpr std::size_t kMaxQueuedDatagrams = 128;
// The largest UDP payload taken from a peer (announced in the transport
// parameters); a longer datagram is dropped.
inline constexpr std::size_t kMaxUDPPayload = 4096;
// The UDP socket's send and receive buffers: room for bursts at a few
// Gbit/s while the loop is busy elsewhere.
inline constexpr int kSocketBuffer = 4 << 20;

// Data of one stream waiting to be sent or acknowledged.
struct sendStream {
  std::deque<std::vector<std::uint8_t>> chunks;  // from the first unacknowledged byte on
  std::uint64_t base = 0;                        // stream offset of chunks.front()[0]
  std::uint64_t sent = 0;                        // offset up to which data went to ngtcp2
  std::uint64_t end = 0;                         // offset after the last queued byte
  bool fin = false;                              // the stream ends at `end`
  bool finSent = false;
  bool blocked = false;  // waiting for the peer's flow-control window
};

// One event kept for a handler that is not set yet.
struct pendingEvent {
  enum Kind { kData, kReset, kStopSending, kClosed } kind;
  std::int64_t id = 0;
  std::vector<std::uint8_t> data;
  bool fin = false;
  std::uint64_t code = 0;
  std::optional<base::Error> err;
};

// Everything about one connection. Fields marked "loop" are touched only on
// the loop thread; the rest under their lock.
struct connState : std::enable_shared_from_this<connState> {
  connState(endpoint* ep, const Config& config, bool server)
      : ep(ep), config(config), server(server) {}
  ~connState();

  endpoint* const ep;
  const Config config;
  const bool server;

  // loop
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<tlsSession> tls;
  ngtcp2_sockaddr_union localAddr{}, remoteAddr{};
  ngtcp2_path path{};
  netip::AddrPort remote;
  std::map<std::int64_t, sendStream> streams;
  std::deque<std::vector<std::uint8_t>> datagrams;  // taken from the queue, not yet sent
  std::vector<std::vector<std::uint8_t>> cids;      // server: the IDs routed to this connection
  bool ended = false;
  bool accepted = false;  // server: handed to Accept
  int unreachable = 0;    // client: reports of an unreachable server since the last packet

  // Set once on the loop thread before `handshake` closes; read-only after.
  bool established = false;  // the handshake completed (`handshake` also closes at the end)
  std::string alpn;
  bool resumed = false;
  std::uint64_t peerMaxDatagramFrame = 0;
  std::atomic<std::size_t> maxDatagram{0};
  base::Signal handshake;  // closed when the handshake completes or the connection ends

  // Events for the handler, one delivery at a time.
  std::recursive_mutex handlerMu;
  Handler* handler = nullptr;
  std::vector<pendingEvent> pending;

  // Queued datagrams and consumed stream data from other threads.
  std::mutex mu;
  std::condition_variable space;  // room in the datagram queue, or the end
  std::deque<std::vector<std::uint8_t>> queue;
  std::vector<std::vector<std::uint8_t>> spare;  // buffers of sent datagrams, for reuse
  std::size_t outstanding = 0;                   // queued plus taken, not yet sent
  std::vector<std::pair<std::int64_t, std::size_t>> consumed;
  std::optional<base::Error> err;  // why it ended
  base::Signal done;

  // loop: the ngtcp2 side
  base::Result<void> init(const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                          const ngtcp2_cid* originalDCID, std::uint32_t version);
  void read(const ngtcp2_path& from, std::span<const std::uint8_t> packet, ngtcp2_tstamp now);
  void flush(ngtcp2_tstamp now);
  void onExpiry(ngtcp2_tstamp now);
  void takeQueued();
  // Ends the connection; with a close error, tells the peer first.
  void end(base::Error why, const ngtcp2_connection_close_error* close);
  void closeLocally(std::uint64_t code, std::string reason);
  void queueWrite(std::int64_t id, std::vector<std::uint8_t> data, bool fin);
  void resetStream(std::int64_t id, std::uint64_t code);
  void deliver(pendingEvent e);
  void onHandshake();
  void send(std::span<const std::uint8_t> packet);
  // Client: the network reported the server unreachable (see kUnreachable).
  void pathError(const base::Error& e);
};

class endpoint : public std::enable_shared_from_this<endpoint> {
 public:
  // Takes the socket (and the waker): a client's socket is connected to its
  // one peer, a server's is not.
  endpoint(net::RawSocket sock, net::RawSocket waker, bool server);
  ~endpoint();

  void start();
  // Stops the loop: every connection still open ends with net::kClosed. Waits
  // for the thread unless called on it.
  void shutdown();

  // Runs fn on the loop thread; false (and fn not run) once the loop stopped.
  bool post(std::function<void()> fn);
  // Runs fn on the loop thread and returns its result (at once when called
  // on the loop thread); kClosed when the loop has stopped.
  template <class T>
  base::Result<T> call(std::function<base::Result<T>()> fn);
  void wake();
  bool onLoop() const { return std::this_thread::get_id() == loopID_.load(); }

  // loop
  void add(std::shared_ptr<connState> c);
  void route(const std::vector<std::uint8_t>& cid, connState* c);
  void unroute(const std::vector<std::uint8_t>& cid);
  // Queues a packet; the queue goes to the socket in one call when it is
  // full and at the end of each turn of the loop.
  void sendPacket(const netip::AddrPort& to, std::span<const std::uint8_t> packet);
  // Packets are waiting for the socket to take them; more would be dropped.
  bool sendBlocked() const { return blocked_; }
  void handshakeDone(connState* c);
  void connEnded(connState* c);

  // Server: connections whose handshake completed, for Accept.
  base::Result<std::shared_ptr<connState>> accept(const base::Context& ctx);

  net::RawSocket sock() const { return sock_; }
  bool server() const { return server_; }
  netip::AddrPort local;
  // Server: settings for new connections.
  Config serverConfig;

 private:
  void run();
  void readPackets(ngtcp2_tstamp now);
  // Hands the queued packets to the socket, as many per call as it takes.
  void sendQueued();
  void dispatch(const netip::AddrPort& from, std::span<const std::uint8_t> packet,
                ngtcp2_tstamp now);
  void acceptNew(const netip::AddrPort& from, std::span<const std::uint8_t> packet,
                 ngtcp2_tstamp now);
  void runCommands();
  // Client: hands a path error that a send or a receive met to the
  // connection, outside the connection's own sending and reading.
  void reportPathError();

  const net::RawSocket sock_;
  const net::RawSocket waker_;
  const bool server_;
  std::thread thread_;
  std::atomic<std::thread::id> loopID_{};
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> stopping_{false};

  std::mutex cmdMu_;
  std::vector<std::function<void()>> commands_;
  bool stopped_ = false;  // under cmdMu_: no more commands

  // loop
  std::vector<std::shared_ptr<connState>> conns_;
  std::map<std::vector<std::uint8_t>, connState*> routes_;
  // Received datagrams, a batch at a time: one slot of kMaxUDPPayload each.
  static constexpr std::size_t kRecvSlots = 16;
  std::vector<std::uint8_t> rbuf_ = std::vector<std::uint8_t>(kRecvSlots * kMaxUDPPayload);
  std::array<net::sys::InDatagram, kRecvSlots> in_;
  // Packets to send: their bytes one after the other, and where each is.
  struct outgoing {
    std::size_t at, len;
    netip::AddrPort to;
  };
  std::vector<std::uint8_t> outBuf_;
  std::vector<outgoing> out_;
  bool blocked_ = false;                // the socket would not take out_ yet
  std::optional<base::Error> pathErr_;  // client: an ICMP report not yet handed on

  std::mutex acceptMu_;
  std::condition_variable acceptCV_;
  std::deque<std::shared_ptr<connState>> acceptQueue_;
  bool acceptClosed_ = false;
};

template <class T>
base::Result<T> endpoint::call(std::function<base::Result<T>()> fn) {
  if (onLoop()) return fn();
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;
  };
  auto w = std::make_shared<waiter>();
  bool posted = post([w, fn] {
    auto r = fn();
    std::lock_guard lock(w->mu);
    w->result.emplace(std::move(r));
    w->cv.notify_all();
  });
  if (!posted) return base::Fail(net::kClosed);
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->result.has_value(); });
  return std::move(*w->result);
}

// Nanoseconds on the steady clock, ngtcp2's time.
ngtcp2_tstamp now();

// ngtcp2's socket addresses from and to ours.
ngtcp2_socklen toSockaddr(const netip::AddrPort& ap, ngtcp2_sockaddr_union& out);
netip::AddrPort fromSockaddr(const ngtcp2_sockaddr* sa);

}  // namespace quic
