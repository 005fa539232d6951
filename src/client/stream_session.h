// The session over one byte stream (an upgraded HTTP/1.1 connection or an
// HTTP/2 request stream): capsules in both directions, packets in DATAGRAM
// capsules, the assignment from the configuration capsules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capsule/capsule.h"
#include "capsule/writer.h"
#include "client/config_state.h"
#include "client/session.h"
#include "net/bufreader.h"
#include "net/conn.h"

namespace client {

// Owned by a std::shared_ptr (finish hands out the session itself).
class streamSession final : public Session, public std::enable_shared_from_this<streamSession> {
 public:
  // `stream` carries the capsules and is closed with the session; `r` reads
  // from it (on HTTP/1.1 the reader that read the response header, so that
  // capsules that came with the header are not lost).
  streamSession(client::Transport transport, std::unique_ptr<net::Conn> stream,
                std::unique_ptr<net::BufReader> r);
  ~streamSession() override;

  base::Result<void> Close() override;
  client::Config Config() override { return state_.get(); }
  // Only one task may read.
  base::Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override;
  // A DATAGRAM capsule with a packet is whole in the read buffer.
  bool Pending() override { return capsule::PacketBuffered(r_->Peek()); }
  client::Transport Transport() override { return transport_; }
  base::Slot<client::Config> Updates() override { return state_.updates(); }
  // Never returns a reply packet.
  base::Result<std::vector<std::uint8_t>> WritePacket(
      std::span<const std::uint8_t> packet) override;

  // Reads capsules until both addresses and routes have arrived, dropping
  // packets that come before; closes the session when ctx ends.
  base::Result<void> waitReady(const base::Context& ctx);

  // Hands out the session once ready: waitReady, then `stopCancel` (the stop
  // of the action that ends `conn`'s blocked calls when ctx ends). When that
  // action had not run yet, clears conn's deadline and returns the session;
  // otherwise, and on every error, the session is closed.
  base::Result<std::shared_ptr<Session>> finish(const base::Context& ctx,
                                                const std::function<bool()>& stopCancel,
                                                net::Conn& conn);

 private:
  // Reads one capsule and acts on it; a packet when it was one.
  base::Result<std::optional<std::span<const std::uint8_t>>> next();

  const client::Transport transport_;
  std::unique_ptr<net::Conn> stream_;
  std::unique_ptr<net::BufReader> r_;
  capsule::Writer cw_;
  configState state_;
  std::vector<std::uint8_t> rbuf_ = std::vector<std::uint8_t>(2048);

  std::once_flag closeOnce_;
  base::Result<void> closeResult_;
};

}  // namespace client
