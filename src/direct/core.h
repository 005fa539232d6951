// The process's one lwIP instance and the thread that owns it.
//
// lwIP keeps global state and is not thread-safe, so exactly one thread (the
// stack thread) calls into it; every other thread posts work to it. Packets
// from the tunnels, results of dials and data from relay tasks all arrive
// through one queue; the thread takes the queue whole, runs it, then lets
// the relays flush and runs lwIP's timers. lwIP is initialised once per
// process: the stack "stops" by aborting every connection and flow and
// removing its interfaces, and a later start reuses the same instance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "direct/link.h"
#include "netip/netip.h"

struct pbuf;

namespace direct {

struct packetInfo;
class tcpTable;
class udpTable;

class core {
 public:
  static core& get();

  // The first acquire starts the stack thread; the release that leaves no
  // user aborts what is left, waits for every task and stops the thread.
  void acquire();
  void release();

  // Runs `fn` on the stack thread, after everything posted before it.
  void post(std::function<void()> fn);
  // Runs `fn` on the stack thread and waits for it (never call it there).
  void call(const std::function<void()>& fn);
  // Runs `fn` on a task of its own; stopping waits for it to end. False
  // (and `fn` dropped) when the stack is not running.
  bool spawn(std::function<void()> fn);
  // Queues a copy of one packet from the NIC's tunnel; drops it when the
  // NIC has kQueuedPackets waiting or is closed.
  void input(const std::shared_ptr<link>& l, std::span<const std::uint8_t> pkt);

  // Makes the NIC's interface and routes (stack thread).
  base::Result<void> addLink(const std::shared_ptr<link>& l);
  // Aborts the connections and flows left without a NIC by its going, then
  // removes its routes and interface (stack thread).
  void removeLink(const std::shared_ptr<link>& l);

  // Stack thread: the NIC that owns a tunnel address, or null; the NIC
  // attached last wins.
  std::shared_ptr<link> owner(const netip::Addr& addr) const;
  // Stack thread: the interface of that NIC, or null (the route hooks).
  struct netif* routeTo(const netip::Addr& addr) const;
  // Stack thread: hands a packet to lwIP as received by the NIC's interface.
  void enter(link& l, const packetInfo& info, pbuf* p);

  tcpTable& tcp() { return *tcp_; }
  udpTable& udp() { return *udp_; }

 private:
  core();
  struct work {
    std::shared_ptr<link> from;  // with `p`: a packet from this NIC
    pbuf* p = nullptr;
    std::function<void()> fn;
  };
  void loop();
  void deliver(const std::shared_ptr<link>& l, pbuf* p);

  std::mutex life_;  // serialises acquire and release
  int users_ = 0;
  std::thread thread_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<work> queue_;
  bool running_ = false;
  bool stopping_ = false;
  bool sleeping_ = false;
  int tasks_ = 0;

  // Stack thread only.
  std::unordered_map<netip::Addr, std::vector<std::shared_ptr<link>>> routes_;
  std::unique_ptr<tcpTable> tcp_;
  std::unique_ptr<udpTable> udp_;
};

}  // namespace direct
