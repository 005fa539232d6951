// The TCP side of the stack (stack thread only). A connection's first SYN is
// held while the tunnel's Dial connects to the destination; only then is the
// SYN handed to lwIP, through a listener on the port made for the purpose,
// so that the application sees a SYN-ACK only for destinations that
// answered, and a reset for those that did not. Accepted connections are
// relayed by two tasks each (tcp_relay.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "direct/link.h"
#include "netip/netip.h"
#include "slog/slog.h"

struct pbuf;
struct tcp_pcb;

namespace direct {

struct packetInfo;
struct tcpConn;

struct tcpKey {
  netip::AddrPort app;  // the application's side
  netip::AddrPort dst;  // the destination it connects to
  bool operator==(const tcpKey&) const = default;
};

struct tcpKeyHash {
  std::size_t operator()(const tcpKey& k) const { return k.app.Hash() * 31 + k.dst.Hash(); }
};

class tcpTable {
 public:
  tcpTable();
  ~tcpTable();

  // A bare SYN from the NIC: true when the gate took it (held for a dial, or
  // dropped); false when lwIP should see it (a retransmission for a
  // connection it already knows).
  bool syn(const std::shared_ptr<link>& l, const packetInfo& info, pbuf* p);
  // After each batch of work: wakes the relay tasks that got data, sends
  // what the relays queued and forgets connections that have ended.
  void flush();
  // Aborts the connections whose application address matches.
  void abortWhere(const std::function<bool(const netip::Addr&)>& match);
  // Aborts everything lwIP still has (connections, those closing on their
  // own, listeners): the stack is stopping.
  void abortAll();

  // For tcp_relay.cpp and the lwIP callbacks.
  void dirty(const std::shared_ptr<tcpConn>& c);
  std::shared_ptr<tcpConn> find(tcp_pcb* pcb) const;
  // Drops a reference on the port's listener; the last one closes it at the
  // flush (never inside lwIP's callbacks).
  void releaseListener(std::uint16_t port);

 private:
  void dialed(const std::shared_ptr<tcpConn>& c, bool ok);
  bool holdListener(std::uint16_t port);
  bool finished(tcpConn& c);
  void warnLimit(const slog::Logger& log);

  std::unordered_map<tcpKey, std::shared_ptr<tcpConn>, tcpKeyHash> conns_;
  struct listener {
    tcp_pcb* pcb = nullptr;
    int refs = 0;
  };
  std::unordered_map<std::uint16_t, listener> listeners_;
  std::vector<std::uint16_t> unused_;  // listeners that lost their last reference
  std::vector<std::shared_ptr<tcpConn>> dirty_;
  int dialing_ = 0;
  bool warned_ = false;  // the limit's warning was logged and not yet cleared
};

}  // namespace direct
