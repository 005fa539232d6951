/*
 * Runs a tunnel session on a CONNECT-IP connection: packet calls go straight through to it, while
 * three threads copy its reports into the shared state until it ends. The closing work runs once;
 * concurrent callers wait for it and get the same result.
 */
#include "client/h3_session.h"

#include "net/conn.h"

namespace client {

h3Session::h3Session(std::unique_ptr<connectip::Conn> conn, std::shared_ptr<quic::Conn> qc)
    : conn_(std::move(conn)), qc_(std::move(qc)) {
  // Each task ends at the first error, which comes once the connection ends.
  addresses_ = std::jthread([this] {
    while (auto a = conn_->LocalPrefixes()) state_.setAddresses(*a);
  });
  dns_ = std::jthread([this] {
    while (auto d = conn_->DNS()) state_.setDNS(std::move(*d));
  });
  routes_ = std::jthread([this] {
    while (auto r = conn_->Routes()) state_.setRoutes(std::move(*r));
  });
}

// The tasks do not look at stop requests and end only with the connection, so Close has to come
// before the joins.
h3Session::~h3Session() {
  (void)Close();
  for (std::jthread* t : {&addresses_, &dns_, &routes_}) {
    if (t->joinable()) t->join();
  }
}

void h3Session::settle() {
  // Blocks as long as the tasks run. Threads joined here are no longer joinable, so the destructor
  // skips them.
  for (std::jthread* t : {&addresses_, &dns_, &routes_}) {
    if (t->joinable()) t->join();
  }
}

base::Result<void> h3Session::Close() {
  std::call_once(closeOnce_, [this] {
    closeResult_ = conn_->Close();
    qc_->Close();
    if (!closeResult_ && closeResult_.error().Is(net::kClosed)) closeResult_ = base::Ok();
  });
  return closeResult_;
}

base::Result<std::size_t> h3Session::ReadPacket(std::span<std::uint8_t> buf) {
  return conn_->ReadPacket(buf);
}

base::Result<std::vector<std::uint8_t>> h3Session::WritePacket(
    std::span<const std::uint8_t> packet) {
  return conn_->WritePacket(packet);
}

}  // namespace client
