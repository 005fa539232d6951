// The UDP side of the stack (stack thread only). The first datagram of a
// four-tuple makes a flow: an lwIP pcb bound to the destination and
// connected to the application, and two tasks that relay datagrams over a
// socket from the tunnel's Dial. A flow ends when either direction has
// carried nothing for its idle time: 10 seconds toward port 53 (DNS), 60
// otherwise.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "direct/tcp.h"
#include "netip/netip.h"
#include "slog/slog.h"

namespace direct {

struct packetInfo;
struct udpFlow;

class udpTable {
 public:
  udpTable();
  ~udpTable();

  // A datagram with its ports: makes its flow when it has none; false when
  // the datagram must be dropped.
  bool admit(const packetInfo& info);
  // Ends the flows whose application address matches.
  void abortWhere(const std::function<bool(const netip::Addr&)>& match);

 private:
  void ended(const std::shared_ptr<udpFlow>& f);
  void remove(udpFlow& f);
  void warnLimit(const slog::Logger& log);

  std::unordered_map<tcpKey, std::shared_ptr<udpFlow>, tcpKeyHash> flows_;
  bool warned_ = false;
};

}  // namespace direct
