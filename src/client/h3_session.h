// The session over HTTP/3: IP packets in HTTP datagrams, the assignment from
// the CONNECT-IP client's reports, fed by three receiving tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "client/config_state.h"
#include "client/session.h"
#include "connectip/conn.h"
#include "quic/conn.h"

namespace client {

class h3Session final : public Session {
 public:
  // Starts the tasks that pass address assignments, DNS configurations and
  // route advertisements on to the assignment state.
  h3Session(std::unique_ptr<connectip::Conn> conn, std::shared_ptr<quic::Conn> qc);
  ~h3Session() override;

  // Closes the CONNECT-IP connection, then the QUIC connection; a closed
  // connection counts as success.
  base::Result<void> Close() override;
  client::Config Config() override { return state_.get(); }
  base::Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override;
  bool Pending() override { return conn_->Pending(); }
  client::Transport Transport() override { return Transport::H3; }
  base::Slot<client::Config> Updates() override { return state_.updates(); }
  // A non-empty result is the ICMP answer for a packet too large to send.
  base::Result<std::vector<std::uint8_t>> WritePacket(
      std::span<const std::uint8_t> packet) override;

  const configState& state() const { return state_; }
  // After the tunnel has ended: waits until the receiving tasks have passed
  // on everything that came before the end.
  void settle();
  const connectip::Conn& conn() const { return *conn_; }

 private:
  std::unique_ptr<connectip::Conn> conn_;
  std::shared_ptr<quic::Conn> qc_;
  configState state_;
  std::once_flag closeOnce_;
  base::Result<void> closeResult_;
  std::jthread addresses_, dns_, routes_;  // last: they use everything above
};

}  // namespace client
