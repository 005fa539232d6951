// What an engine publishes: its state, the status record with the tunnel's
// current server, device, addresses and routes, and the packet counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace engine {

enum class State : int {
  kDisconnected = 0,  // before Run first sets a state
  kConnecting = 1,    // an attempt is under way
  kConnected = 2,     // a session is up and the device is configured
  kReconnecting = 3,  // waiting before the next attempt
  kRefused = 4,       // Run ended: the server refused the credentials too often
  kStopped = 5,       // Run ended for any other reason
};

// "disconnected", "connecting", ...; other values as "state(%d)".
std::string String(State s);
// Exactly one of the six names; otherwise "unknown state %q".
base::Result<State> ParseState(std::string_view text);

using Time = std::chrono::system_clock::time_point;

struct Status {
  engine::State State = State::kDisconnected;
  Time Since{};                          // when State last changed (or was first set)
  netip::AddrPort Server;                // the server of the current or last attempt
  std::string Interface;                 // the physical interface the server is reached through
  std::string Transport;                 // of the connected session: "h1", "h2", "h3" or "auto"
  std::string Device;                    // the TUN device's name
  std::vector<netip::Prefix> Addresses;  // the device's addresses, sorted
  std::vector<netip::Prefix> Routes;     // the routes installed through the device
  std::vector<netip::Addr> DNS;          // plain DNS servers the server offered
  std::string LastError;                 // what ended the last session or the engine
  Time NextRetry{};                      // when the next attempt starts, while reconnecting
  std::string MovedTo;                   // the URL the network last moved to

  // A deep copy (every status handed out is one).
  Status clone() const { return *this; }
  bool operator==(const Status&) const = default;
};

// Why packets were not delivered.
struct Drops {
  std::uint64_t NotOurs = 0;        // from the device, source not a tunnel address
  std::uint64_t Disconnected = 0;   // from the device while no session is up
  std::uint64_t SessionEnding = 0;  // the session refused it because it is ending
  std::uint64_t Malformed = 0;      // from the device, neither IPv4 nor IPv6
  std::uint64_t DeviceWrite = 0;    // from the server, the device could not take it

  std::uint64_t Total() const {
    return NotOurs + Disconnected + SessionEnding + Malformed + DeviceWrite;
  }
  bool operator==(const Drops&) const = default;
};

// Counters since the engine was made.
struct Stats {
  std::uint64_t RxBytes = 0;  // read from the session (from the server)
  std::uint64_t RxPackets = 0;
  std::uint64_t TxBytes = 0;  // handed to the session successfully
  std::uint64_t TxPackets = 0;
  std::uint64_t Dropped = 0;  // Drops.Total()
  engine::Drops Drops;
  std::uint64_t DirectPackets = 0;  // sent outside the tunnel by the rules
  bool operator==(const Stats&) const = default;
};

}  // namespace engine
