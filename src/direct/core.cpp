#include "direct/core.h"

#include <array>
#include <chrono>
#include <cstring>

#include "base/spawn.h"
#include "direct/classify.h"
#include "direct/files.h"
#include "direct/lwip_addr.h"
#include "direct/stack.h"
#include "direct/tcp.h"
#include "direct/udp.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"

// Packets are copied into pbufs on the threads that inject them. That is
// only safe while pbufs come straight from the C heap with no bookkeeping
// shared between threads.
static_assert(MEM_LIBC_MALLOC && MEMP_MEM_MALLOC && !LWIP_STATS,
              "pbufs must be allocatable off the stack thread");

extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  static const steady_clock::time_point start = steady_clock::now();
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}

namespace direct {
namespace {

// What lwIP sends out of a NIC's interface goes straight to its tunnel's
// device: no queue that could overflow, and lwIP's sender, which recovers
// badly from loss, never sees any on this hop.
err_t emit(struct netif* nif, struct pbuf* p) {
  auto* l = static_cast<link*>(nif->state);
  if (p->next == nullptr) {
    (void)l->write({static_cast<const std::uint8_t*>(p->payload), p->len});
    return ERR_OK;
  }
  thread_local std::vector<std::uint8_t> flat;
  flat.resize(p->tot_len);
  pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
  (void)l->write(flat);
  return ERR_OK;
}

err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  return emit(nif, p);
}

err_t output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  return emit(nif, p);
}

err_t initNetif(struct netif* nif) {
  auto* l = static_cast<link*>(nif->state);
  nif->name[0] = 'd';
  nif->name[1] = 'r';
  nif->output = output4;
  nif->output_ip6 = output6;
  nif->mtu = static_cast<u16_t>(l->mtu);
  nif->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

// The interface takes every packet as its own: its address is set to the
// destination of the packet about to be input. The fields are written
// directly, because lwIP's setters abort the connections of the old address.
void stamp(struct netif* nif, const netip::Addr& dst) {
  if (dst.Is4()) {
    std::memcpy(&ip_2_ip4(&nif->ip_addr)->addr, dst.Bytes().data(), 4);
  } else {
    std::memcpy(ip_2_ip6(&nif->ip6_addr[0])->addr, dst.Bytes().data(), 16);
  }
}

}  // namespace

core& core::get() {
  // Never destroyed: tasks may still post to it while statics go away.
  static core* c = new core();
  return *c;
}

core::core() : tcp_(std::make_unique<tcpTable>()), udp_(std::make_unique<udpTable>()) {}

void core::acquire() {
  std::lock_guard life(life_);
  if (users_++ > 0) return;
  static std::once_flag once;
  std::call_once(once, [] {
    lwip_init();
    raiseFileLimit();
  });
  {
    std::lock_guard lock(mu_);
    running_ = true;
    stopping_ = false;
  }
  thread_ = std::thread([this] { loop(); });
}

void core::release() {
  std::lock_guard life(life_);
  if (--users_ > 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void core::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(work{nullptr, nullptr, std::move(fn)});
  if (sleeping_) cv_.notify_one();
}

void core::call(const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable done;
  bool ran = false;
  post([&] {
    fn();
    std::lock_guard lock(m);
    ran = true;
    done.notify_one();
  });
  std::unique_lock lock(m);
  done.wait(lock, [&] { return ran; });
}

bool core::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!running_ || stopping_) return false;
    ++tasks_;
  }
  base::Spawn([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    if (--tasks_ == 0 && stopping_) cv_.notify_one();
  });
  return true;
}

void core::input(const std::shared_ptr<link>& l, std::span<const std::uint8_t> pkt) {
  if (pkt.empty() || pkt.size() > 0xffff || l->closed.load()) return;
  if (l->queued.fetch_add(1) >= kQueuedPackets) {
    l->queued.fetch_sub(1);
    return;
  }
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
  if (p == nullptr) {
    l->queued.fetch_sub(1);
    return;
  }
  std::memcpy(p->payload, pkt.data(), pkt.size());
  {
    std::lock_guard lock(mu_);
    if (running_ && !stopping_) {
      queue_.push_back(work{l, p, nullptr});
      if (sleeping_) cv_.notify_one();
      return;
    }
  }
  pbuf_free(p);
  l->queued.fetch_sub(1);
}

void core::loop() {
  std::vector<work> batch;
  bool aborted = false;
  for (;;) {
    bool stopping;
    {
      std::unique_lock lock(mu_);
      while (queue_.empty()) {
        if (stopping_ && !aborted) break;
        if (stopping_ && tasks_ == 0) {
          running_ = false;
          return;
        }
        u32_t ms = sys_timeouts_sleeptime();
        sleeping_ = true;
        bool timedOut = false;
        if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
          cv_.wait(lock);
        } else {
          timedOut = cv_.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::timeout;
        }
        sleeping_ = false;
        if (timedOut) break;
      }
      batch.swap(queue_);
      stopping = stopping_;
    }
    if (stopping && !aborted) {
      // The last NIC is gone: nothing may outlive the stack.
      aborted = true;
      tcp_->abortAll();
      udp_->abortWhere([](const netip::Addr&) { return true; });
      tcp_->flush();
    }
    for (work& w : batch) {
      if (w.p) {
        w.from->queued.fetch_sub(1);
        deliver(w.from, w.p);
      } else {
        w.fn();
      }
    }
    batch.clear();
    tcp_->flush();
    sys_check_timeouts();
  }
}

void core::deliver(const std::shared_ptr<link>& l, struct pbuf* p) {
  if (l->nif == nullptr) {
    pbuf_free(p);
    return;
  }
  auto info = classify({static_cast<const std::uint8_t*>(p->payload), p->len});
  if (!info) {
    pbuf_free(p);
    return;
  }
  if (info->proto == kTCP && info->ports && (info->tcpFlags & (kSYN | kACK | kRST)) == kSYN) {
    if (tcp_->syn(l, *info, p)) return;
  }
  if (info->proto == kUDP && info->ports && !udp_->admit(*info)) {
    pbuf_free(p);
    return;
  }
  enter(*l, *info, p);
}

void core::enter(link& l, const packetInfo& info, struct pbuf* p) {
  stamp(l.nif, info.dst);
  ip_input(p, l.nif);
}

base::Result<void> core::addLink(const std::shared_ptr<link>& l) {
  auto nif = std::make_unique<struct netif>();
  ip4_addr_t any{};
  ip4_addr_t mask;
  // A host mask: no address but the stamped one is ever on-link.
  IP4_ADDR(&mask, 255, 255, 255, 255);
  if (netif_add(nif.get(), &any, &mask, &any, l.get(), initNetif, ip_input) == nullptr) {
    return base::Fail(base::Error("lwIP has no room for another interface"));
  }
  nif->ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  netif_set_up(nif.get());
  l->nif = nif.release();
  for (const netip::Addr& a : l->addrs) routes_[a.Unmap()].push_back(l);
  return base::Ok();
}

void core::removeLink(const std::shared_ptr<link>& l) {
  if (l->nif == nullptr) return;
  // Connections of addresses that no other NIC holds are over: reset them
  // while their packets can still leave by this interface.
  auto orphaned = [&](const netip::Addr& app) {
    auto it = routes_.find(app.Unmap());
    if (it == routes_.end()) return true;
    for (const auto& other : it->second) {
      if (other != l) return false;
    }
    return true;
  };
  tcp_->abortWhere(orphaned);
  udp_->abortWhere(orphaned);
  tcp_->flush();
  for (const netip::Addr& a : l->addrs) {
    auto it = routes_.find(a.Unmap());
    if (it == routes_.end()) continue;
    std::erase(it->second, l);
    if (it->second.empty()) routes_.erase(it);
  }
  struct netif* nif = std::exchange(l->nif, nullptr);
  // Cleared by hand before removal, which would otherwise abort every
  // connection whose local address equals the last stamped one.
  ip_addr_set_zero_ip4(&nif->ip_addr);
  ip_addr_set_zero_ip6(&nif->ip6_addr[0]);
  nif->ip6_addr_state[0] = IP6_ADDR_INVALID;
  netif_remove(nif);
  delete nif;
}

std::shared_ptr<link> core::owner(const netip::Addr& addr) const {
  auto it = routes_.find(addr.Unmap());
  if (it == routes_.end()) return nullptr;
  return it->second.back();
}

struct netif* core::routeTo(const netip::Addr& addr) const {
  auto it = routes_.find(addr.Unmap());
  if (it == routes_.end()) return nullptr;
  return it->second.back()->nif;
}

}  // namespace direct

extern "C" struct netif* direct_route4(const ip4_addr_t*, const ip4_addr_t* dest) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &dest->addr, 4);
  return direct::core::get().routeTo(netip::Addr::From4(b));
}

extern "C" struct netif* direct_route6(const ip6_addr_t*, const ip6_addr_t* dest) {
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), dest->addr, 16);
  return direct::core::get().routeTo(netip::Addr::From16(b));
}
