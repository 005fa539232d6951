// One NIC's state as the stack sees it: what the NIC was attached with, its
// cancellation context, the echo gate, and (on the stack thread only) its
// interface inside lwIP.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "direct/nic.h"
#include "netip/netip.h"
#include "slog/slog.h"

struct netif;

namespace direct {

// The settings of the owning stack, with the defaults filled in.
struct limits {
  int relayBuffer;
  int udpBuffer;
  int maxInFlight;
};

struct link {
  std::uint64_t id = 0;
  std::string name;  // "direct" and the id
  std::vector<netip::Addr> addrs;
  int mtu = 0;
  WritePacket write;
  Dial dial;
  slog::Logger log;
  direct::limits limits{};

  base::Context ctx;  // ends when the NIC closes
  base::CancelFunc cancel;

  std::atomic<bool> closed{false};
  std::atomic<int> queued{0};  // packets waiting for the stack thread
  std::atomic<int> pings{0};   // echo requests in flight
  std::atomic<bool> pingWarned{false};

  // Stack thread only: the interface in lwIP, absent once removed.
  struct netif* nif = nullptr;
};

}  // namespace direct
