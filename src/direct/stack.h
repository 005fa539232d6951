// The shared direct stack: one user-space TCP/IP stack per process that
// terminates the TCP connections and UDP flows of packets bound for `direct`
// destinations and relays each over an ordinary socket made by the tunnel's
// Dial, and answers echo requests by sending real ones.
//
// Limits, so that an application (or anything that can send through a
// tunnel) cannot exhaust the process: kMaxRelays TCP connections relayed or
// being set up at once, kMaxFlows UDP flows, 64 echo requests per NIC in
// flight, kQueuedPackets packets per NIC waiting for the stack thread. Each
// relayed connection holds two threads, three descriptors and up to two
// windows of data; each flow two threads. When a limit is reached the stack
// logs "direct: too many relayed TCP connections" or "direct: too many UDP
// flows" once, and again only after the count has fallen well below it;
// connection attempts over the limit are reset, datagrams dropped. The first
// start raises the process's soft limit on open files to its hard limit
// (files.h).
#pragma once

#include <memory>
#include <optional>

#include "direct/nic.h"
#include "slog/slog.h"

namespace direct {

inline constexpr int kMaxRelays = 4096;
inline constexpr int kMaxFlows = 1024;
inline constexpr int kMaxPings = 64;
inline constexpr int kQueuedPackets = 1024;

struct Settings {
  std::optional<slog::Logger> Logger;  // none: the process's default logger
  int RelayBuffer = 0;  // bytes per direction of a relayed TCP connection; <= 0: 32 KiB
  int UDPBuffer = 0;    // bytes of the receive buffer of a UDP flow; <= 0: 65,535
  int MaxInFlight = 0;  // TCP connection attempts being dialed at once; <= 0: 1,024
};

// A stack with these settings. Stacks share the process's one TCP/IP stack
// instance, which runs while any of them has a NIC attached.
std::shared_ptr<Stack> NewStack(Settings settings = {});

}  // namespace direct
