#include "direct/udp.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "direct/classify.h"
#include "direct/core.h"
#include "direct/lwip_addr.h"
#include "direct/pool.h"
#include "direct/stack.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"
#include "net/conn.h"

namespace direct {

// Datagrams from the application waiting for the sender task (the dial
// may still be running); more are dropped.
constexpr std::size_t kWaitingDatagrams = 64;
constexpr std::size_t kWaitingBytes = 256 * 1024;

struct udpFlow : std::enable_shared_from_this<udpFlow> {
  tcpKey key;
  std::string dst;
  std::shared_ptr<link> nic;
  std::chrono::seconds idle{60};

  // Stack thread only.
  udp_pcb* pcb = nullptr;
  int tasks = 0;  // relay tasks not yet ended

  // Shared with the tasks, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> waiting;
  std::size_t waitingBytes = 0;
  std::unique_ptr<net::Conn> out;  // set once by the sender
  bool closed = false;
};

namespace {

bufferPool& pool() {
  static bufferPool* p = new bufferPool();
  return *p;
}

bool isClosed(udpFlow& f) {
  std::lock_guard lock(f.mu);
  return f.closed;
}

// Ends both tasks: the sender wakes, the receiver's read fails.
void closeFlow(udpFlow& f) {
  net::Conn* out;
  {
    std::lock_guard lock(f.mu);
    if (f.closed) return;
    f.closed = true;
    out = f.out.get();
  }
  f.cv.notify_all();
  if (out) (void)out->Close();
}

void onDatagram(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
  auto* f = static_cast<udpFlow*>(arg);
  std::vector<std::uint8_t> d(p->tot_len);
  pbuf_copy_partial(p, d.data(), p->tot_len, 0);
  pbuf_free(p);
  {
    std::lock_guard lock(f->mu);
    if (f->closed || f->waiting.size() >= kWaitingDatagrams ||
        f->waitingBytes + d.size() > kWaitingBytes) {
      return;
    }
    f->waitingBytes += d.size();
    f->waiting.push_back(std::move(d));
  }
  f->cv.notify_all();
}

// A datagram from the destination, sent on to the application from the
// destination's address.
void toApp(const std::shared_ptr<udpFlow>& f, struct pbuf* p) {
  struct netif* nif = f->pcb ? core::get().routeTo(f->key.app.Addr()) : nullptr;
  if (nif != nullptr) {
    ip_addr_t app = toLwip(f->key.app.Addr());
    ip_addr_t src = toLwip(f->key.dst.Addr());
    udp_sendto_if_src(f->pcb, p, &app, f->key.app.Port(), nif, &src);
  }
  pbuf_free(p);
}

// Dials the destination, then writes the application's datagrams to it
// until the flow has been idle that long.
void sender(const std::shared_ptr<udpFlow>& f) {
  auto c = f->nic->dial(f->nic->ctx, "udp", f->dst);
  if (!c) {
    f->nic->log.Debug("direct: a UDP socket", slog::String("dst", f->dst),
                      slog::Any("error", c.error()));
    closeFlow(*f);
    return;
  }
  {
    std::lock_guard lock(f->mu);
    if (f->closed) {
      (void)(*c)->Close();
      return;
    }
    f->out = std::move(*c);
  }
  f->cv.notify_all();
  for (;;) {
    std::vector<std::uint8_t> d;
    {
      std::unique_lock lock(f->mu);
      if (!f->cv.wait_for(lock, f->idle, [&] { return f->closed || !f->waiting.empty(); })) break;
      if (f->closed) break;
      d = std::move(f->waiting.front());
      f->waiting.pop_front();
      f->waitingBytes -= d.size();
    }
    if (!f->out->Write(d)) break;
  }
  closeFlow(*f);
}

// Reads the destination's datagrams and hands them to the stack thread
// until the flow has been idle that long.
void receiver(const std::shared_ptr<udpFlow>& f) {
  {
    std::unique_lock lock(f->mu);
    f->cv.wait(lock, [&] { return f->closed || f->out; });
    if (f->closed) return;
  }
  std::vector<std::uint8_t> buf = pool().get(static_cast<std::size_t>(f->nic->limits.udpBuffer));
  for (;;) {
    f->out->SetReadDeadline(net::Clock::now() + f->idle);
    auto n = f->out->Read(buf);
    if (!n) break;
    // What does not fit into one UDP datagram cannot be sent on.
    if (*n > 0xffff - 8) continue;
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(*n), PBUF_RAM);
    if (p == nullptr) continue;
    std::memcpy(p->payload, buf.data(), *n);
    core::get().post([f, p] { toApp(f, p); });
  }
  closeFlow(*f);
  pool().put(std::move(buf));
}

}  // namespace

udpTable::udpTable() = default;
udpTable::~udpTable() = default;

bool udpTable::admit(const packetInfo& info) {
  tcpKey key{{info.src, info.sport}, {info.dst, info.dport}};
  if (auto it = flows_.find(key); it != flows_.end()) {
    if (!isClosed(*it->second)) return true;
    // Ending on its idle time: a new flow takes the four-tuple over.
    remove(*it->second);
    flows_.erase(it);
  }
  auto nic = core::get().owner(info.src);
  if (!nic) return false;
  if (static_cast<int>(flows_.size()) >= kMaxFlows) {
    warnLimit(nic->log);
    return false;
  }
  udp_pcb* pcb = udp_new_ip_type(info.dst.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return false;
  // Other applications' flows to the same destination share its address.
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t local = toLwip(info.dst);
  ip_addr_t remote = toLwip(info.src);
  if (udp_bind(pcb, &local, info.dport) != ERR_OK ||
      udp_connect(pcb, &remote, info.sport) != ERR_OK) {
    udp_remove(pcb);
    return false;
  }
  auto f = std::make_shared<udpFlow>();
  f->key = key;
  f->dst = netip::AddrPort(info.dst.Unmap(), info.dport).String();
  f->nic = nic;
  f->idle = std::chrono::seconds(info.dport == 53 ? 10 : 60);
  f->pcb = pcb;
  udp_recv(pcb, onDatagram, f.get());
  for (auto task : {sender, receiver}) {
    if (core::get().spawn([this, f, task] {
          task(f);
          core::get().post([this, f] { ended(f); });
        })) {
      ++f->tasks;
    } else {
      closeFlow(*f);
    }
  }
  if (f->tasks == 0) {
    remove(*f);
    return false;
  }
  flows_.emplace(key, f);
  return true;
}

void udpTable::ended(const std::shared_ptr<udpFlow>& f) {
  if (--f->tasks > 0) return;
  remove(*f);
  auto it = flows_.find(f->key);
  if (it != flows_.end() && it->second == f) flows_.erase(it);
  if (warned_ && static_cast<int>(flows_.size()) < kMaxFlows * 9 / 10) warned_ = false;
}

void udpTable::remove(udpFlow& f) {
  if (f.pcb == nullptr) return;
  udp_remove(f.pcb);
  f.pcb = nullptr;
}

void udpTable::abortWhere(const std::function<bool(const netip::Addr&)>& match) {
  for (auto& [key, f] : flows_) {
    if (!match(key.app.Addr())) continue;
    closeFlow(*f);
    remove(*f);
  }
}

void udpTable::warnLimit(const slog::Logger& log) {
  if (warned_) return;
  warned_ = true;
  log.Warn("direct: too many UDP flows", slog::Int("limit", kMaxFlows));
}

}  // namespace direct
