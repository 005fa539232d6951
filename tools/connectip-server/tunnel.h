// One accepted tunnel: the capsule stream on an upgraded HTTP/1.1 connection
// or an HTTP/2 stream. It sends the configured capsules, then reads
// DATAGRAM capsules and passes their packets on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/shared_mutex.h"
#include "connectip-server/server.h"
#include "net/bufreader.h"
#include "net/conn.h"

namespace connectipserver {

class tunnel {
 public:
  tunnel(const Options& opt, net::Conn& stream, std::atomic<std::uint64_t>& packetsIn,
         std::atomic<std::uint64_t>& packetsOut)
      : opt_(opt), stream_(stream), packetsIn_(packetsIn), packetsOut_(packetsOut) {}

  // Sends the initial capsules and the later steps, and reads capsules from
  // r (a reader over the same stream) until the stream ends or fails.
  base::Result<void> run(net::BufReader& r);

  // Writes whole capsules; safe from any task.
  base::Result<void> send(const Assignment& a);
  base::Result<void> sendPacket(std::span<const std::uint8_t> packet);
  // Packets to the client go through `send` instead of DATAGRAM capsules (the
  // HTTP datagrams of HTTP/3). Set before run.
  void setPacketSender(std::function<base::Result<void>(std::span<const std::uint8_t>)> send) {
    sender_ = std::move(send);
  }
  // Passes on one packet from the client: counts it, then hands it to
  // OnPacket or answers an echo request. `more`: another packet of the
  // client's is already here; without it OnBatchEnd follows.
  void onPacket(std::span<const std::uint8_t> packet, bool more);
  // Ends run: closes the stream.
  void close();
  // Called once run has returned: closes the stream and waits for sends in
  // progress. Later sends fail with net::kClosed, so the stream may go away
  // while other tasks still hold the tunnel.
  void end();

 private:
  base::Result<void> write(std::span<const std::uint8_t> bytes);

  const Options& opt_;
  net::Conn& stream_;  // takes each write whole, from any thread
  std::atomic<std::uint64_t>& packetsIn_;
  std::atomic<std::uint64_t>& packetsOut_;
  base::SharedMutex lifeMu_;  // shared while the stream is used; ended_ is set under it
  bool ended_ = false;
  std::function<base::Result<void>(std::span<const std::uint8_t>)> sender_;
};

// The echo reply to an ICMP or ICMPv6 echo request, addresses swapped and
// checksum computed; empty for any other packet.
std::vector<std::uint8_t> EchoReply(std::span<const std::uint8_t> packet);

}  // namespace connectipserver
