/*
 * Holds an application's SYN until a dial to its destination has worked, and only then lets lwIP
 * answer it. syn() records the connection and starts the dial; the dial task posts dialed(), which
 * either feeds the held SYN to lwIP through a listener on the destination port or turns the
 * attempt away. lwIP's callbacks then move the connection through handshake to relaying, where
 * startRelay() takes over. Connections with outstanding work are queued by dirty(), and flush()
 * sends, aborts, closes and removes them.
 */
#include <chrono>

#include "base/context.h"
#include "direct/core.h"
#include "direct/lwip_addr.h"
#include "direct/stack.h"
#include "direct/tcp.h"
#include "direct/tcp_conn.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace direct {
namespace {

constexpr std::chrono::seconds kDialTimeout{10};

// lwIP stands in for the destination, so the pcb's remote end is the application and its local end
// the destination.
tcpKey keyOf(const tcp_pcb* pcb) {
  return tcpKey{{fromLwip(pcb->remote_ip), pcb->remote_port},
                {fromLwip(pcb->local_ip), pcb->local_port}};
}

// Refuses a connection attempt: RST|ACK acknowledging the SYN, sent without
// a pcb, so the application never saw a SYN-ACK.
void reset(const tcpKey& k, std::uint32_t isn) {
  ip_addr_t local = toLwip(k.dst.Addr());
  ip_addr_t remote = toLwip(k.app.Addr());
  // A SYN uses up one sequence number: for an isn of 1000 the reset acknowledges 1001.
  tcp_rst(nullptr, 0, isn + 1, &local, &remote, k.dst.Port(), k.app.Port());
}

// An application may reuse a four-tuple that lwIP still keeps in TIME-WAIT,
// which would answer the new SYN with a reset; the new SYN shows the old
// connection is over.
void forgetTimeWait(const tcpKey& k) {
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (keyOf(pcb) == k) {
      // The abort frees the pcb, so the loop must not go on to read its next pointer.
      tcp_abort(pcb);
      return;
    }
  }
}

void onDestroyed(u8_t, void* data) {
  if (data != nullptr) pcbGone(static_cast<tcpConn*>(data)->shared_from_this());
}

// lwIP made a pcb for a SYN a listener took: only SYNs the gate released
// (their dial worked) may go on to a SYN-ACK.
err_t onPassiveOpen(u8_t, struct tcp_pcb_listen*, struct tcp_pcb* pcb) {
  auto c = core::get().tcp().find(pcb);
  if (!c || c->state != tcpState::accepting) return ERR_VAL;
  c->pcb = pcb;
  c->state = tcpState::handshake;
  bindPcb(pcb, c.get());
  return ERR_OK;
}

const tcp_ext_arg_callbacks kCallbacks = {onDestroyed, onPassiveOpen};

err_t onAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
  if (arg == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
  auto c = static_cast<tcpConn*>(arg)->shared_from_this();
  // The accepted pcb lives on without the listener; clearing `listening` keeps markClosed() from
  // giving the reference back twice.
  core::get().tcp().releaseListener(c->key.dst.Port());
  c->listening = false;
  c->state = tcpState::relaying;
  startRelay(c);
  return ERR_OK;
}

}  // namespace

std::uint8_t tcpExtArg() {
  static const std::uint8_t id = tcp_ext_arg_alloc_id();
  return id;
}

// The extra argument serves onDestroyed(), the plain one onAccept() and the relay's callbacks; a
// null `c` detaches the pcb from its connection.
void bindPcb(tcp_pcb* pcb, tcpConn* c) {
  tcp_ext_arg_set_callbacks(pcb, tcpExtArg(), &kCallbacks);
  tcp_ext_arg_set(pcb, tcpExtArg(), c);
  tcp_arg(pcb, c);
}

tcpTable::tcpTable() = default;
tcpTable::~tcpTable() = default;

std::shared_ptr<tcpConn> tcpTable::find(tcp_pcb* pcb) const {
  auto it = conns_.find(keyOf(pcb));
  return it == conns_.end() ? nullptr : it->second;
}

// True means `p` was freed or kept for dialed(); on false it is untouched and still the caller's.
bool tcpTable::syn(const std::shared_ptr<link>&, const packetInfo& info, pbuf* p) {
  tcpKey key{{info.src, info.sport}, {info.dst, info.dport}};
  if (auto it = conns_.find(key); it != conns_.end()) {
    if (it->second->state != tcpState::dialing) return false;
    pbuf_free(p);  // a retransmission while the dial runs
    return true;
  }
  auto nic = core::get().owner(info.src);
  if (!nic || static_cast<int>(conns_.size()) >= kMaxRelays) {
    if (nic) warnLimit(nic->log);
    reset(key, info.seq);
    pbuf_free(p);
    return true;
  }
  if (dialing_ >= nic->limits.maxInFlight) {
    pbuf_free(p);  // the application sends the SYN again later
    return true;
  }
  auto c = std::make_shared<tcpConn>();
  c->key = key;
  c->dst = netip::AddrPort(info.dst.Unmap(), info.dport).String();
  c->nic = nic;
  c->syn = p;
  c->isn = info.seq;
  c->synInfo = info;
  bool started = core::get().spawn([c] {
    auto [ctx, cancel] = base::WithTimeout(c->nic->ctx, kDialTimeout);
    auto out = c->nic->dial(ctx, "tcp", c->dst);
    cancel();
    bool ok = out.has_value();
    if (ok) {
      std::lock_guard lock(c->mu);
      c->out = std::move(*out);
    } else {
      c->nic->log.Debug("direct: a TCP dial failed", slog::String("dst", c->dst),
                        slog::Any("error", out.error()));
    }
    core::get().post([c, ok] { core::get().tcp().dialed(c, ok); });
  });
  if (!started) {
    pbuf_free(p);
    c->syn = nullptr;
    return true;
  }
  // Entered and counted only once the task has started, so a failed start leaves nothing behind
  // and a repeated SYN tries again.
  conns_.emplace(key, c);
  ++dialing_;
  return true;
}

void tcpTable::dialed(const std::shared_ptr<tcpConn>& c, bool ok) {
  --dialing_;
  pbuf* p = std::exchange(c->syn, nullptr);
  auto it = conns_.find(c->key);
  // False when abortWhere() dropped this attempt, even if a newer one now holds the key; then no
  // reset is sent.
  bool current = it != conns_.end() && it->second == c;
  bool accept = ok && current && c->nic->nif != nullptr && holdListener(c->key.dst.Port());
  if (accept) {
    c->listening = true;
    // Set before enter(), because onPassiveOpen() refuses a SYN whose connection is not accepting.
    c->state = tcpState::accepting;
    forgetTimeWait(c->key);
    core::get().enter(*c->nic, c->synInfo, p);
    // lwIP took the SYN through the listener (onPassiveOpen) or refused it.
    if (c->state != tcpState::accepting) return;
  } else {
    if (current) reset(c->key, c->isn);
    pbuf_free(p);
  }
  markClosed(c);
  if (current) conns_.erase(it);
}

// One listener serves a port for all destination addresses: two SYNs to port 443 share it with
// refs at 2, and releaseListener() takes each reference back.
bool tcpTable::holdListener(std::uint16_t port) {
  if (auto it = listeners_.find(port); it != listeners_.end()) {
    ++it->second.refs;
    return true;
  }
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return false;
  // Connections already accepted on this port share it.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_close(pcb);
    return false;
  }
  // Copied to the listener, so that every SYN it takes asks onPassiveOpen.
  tcp_ext_arg_set_callbacks(pcb, tcpExtArg(), &kCallbacks);
  // On success lwIP frees `pcb` and returns a smaller one in its place; on failure `pcb` is still
  // ours to close.
  tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
  if (lpcb == nullptr) {
    tcp_close(pcb);
    return false;
  }
  tcp_accept(lpcb, onAccept);
  listeners_.emplace(port, listener{lpcb, 1});
  return true;
}

// Only notes the port, since onAccept() calls this from inside lwIP; flush() closes the listener
// unless holdListener() has taken it again.
void tcpTable::releaseListener(std::uint16_t port) {
  auto it = listeners_.find(port);
  if (it != listeners_.end() && --it->second.refs == 0) unused_.push_back(port);
}

void tcpTable::dirty(const std::shared_ptr<tcpConn>& c) {
  if (c->queued) return;
  c->queued = true;
  dirty_.push_back(c);
}

bool tcpTable::finished(tcpConn& c) {
  return c.state != tcpState::dialing && c.pcb == nullptr &&
         (!c.tasks || (c.writerDone && c.readerDone));
}

void tcpTable::flush() {
  while (!dirty_.empty()) {
    std::vector<std::shared_ptr<tcpConn>> batch;
    // Steps below may queue connections again, so they go into a fresh list and the outer loop
    // runs once more.
    batch.swap(dirty_);
    for (const auto& c : batch) {
      c->queued = false;
      if (c->wake) {
        c->wake = false;
        c->cv.notify_all();
      }
      // Aborting clears the pcb through pcbGone(), so the output and graceful close below are
      // skipped.
      if (c->abortPending) {
        c->abortPending = false;
        abortConn(c);
      }
      if (c->output && c->pcb != nullptr) {
        c->output = false;
        tcp_output(c->pcb);
      }
      closeGracefully(c);
      if (!finished(*c)) continue;
      markClosed(c);
      auto it = conns_.find(c->key);
      if (it != conns_.end() && it->second == c) conns_.erase(it);
    }
  }
  for (std::uint16_t port : unused_) {
    auto it = listeners_.find(port);
    // The port may be listed twice or be in use again by now.
    if (it == listeners_.end() || it->second.refs > 0) continue;
    tcp_close(it->second.pcb);
    listeners_.erase(it);
  }
  unused_.clear();
  // Rearms the warning below nine tenths of the limit, so a count hovering at the limit logs once:
  // with a limit of 1000, below 900.
  if (warned_ && static_cast<int>(conns_.size()) < kMaxRelays * 9 / 10) warned_ = false;
}

void tcpTable::warnLimit(const slog::Logger& log) {
  if (warned_) return;
  warned_ = true;
  log.Warn("direct: too many relayed TCP connections", slog::Int("limit", kMaxRelays));
}

void tcpTable::abortWhere(const std::function<bool(const netip::Addr&)>& match) {
  // Collected first, because erasing from the map while walking it would break the loop.
  std::vector<std::shared_ptr<tcpConn>> victims;
  for (const auto& [key, c] : conns_) {
    if (match(key.app.Addr())) victims.push_back(c);
  }
  for (const auto& c : victims) {
    if (c->state == tcpState::dialing) {
      // dialed() finds it gone and lets the outbound connection go.
      conns_.erase(c->key);
      continue;
    }
    abortConn(c);
  }
}

void tcpTable::abortAll() {
  abortWhere([](const netip::Addr&) { return true; });
  flush();
  // What is left closes on its own (TIME-WAIT, LAST-ACK): cut it short.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  for (auto& [port, l] : listeners_) tcp_close(l.pcb);
  listeners_.clear();
  unused_.clear();
}

}  // namespace direct
