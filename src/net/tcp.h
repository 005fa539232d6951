// TCP connections and listeners over polled sockets.
#pragma once

#include <memory>

#include "base/error.h"
#include "net/conn.h"
#include "net/socket.h"
#include "netip/netip.h"

namespace net {

class PolledSocket;

class TCPConn final : public Conn, public HalfCloser {
 public:
  // Wraps a connected socket; turns Nagle's algorithm off, since the
  // protocols above write whole messages and want them sent at once.
  static base::Result<std::unique_ptr<TCPConn>> FromSocket(std::shared_ptr<PolledSocket> s);

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<void> Write(std::span<const std::uint8_t> buf) override;
  base::Result<void> Close() override;
  base::Result<void> CloseWrite() override;
  void SetDeadline(Deadline d) override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;

  const netip::AddrPort& LocalAddr() const { return local_; }
  const netip::AddrPort& RemoteAddr() const { return remote_; }

 private:
  TCPConn(std::shared_ptr<PolledSocket> s, netip::AddrPort local, netip::AddrPort remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}

  std::shared_ptr<PolledSocket> s_;
  netip::AddrPort local_;
  netip::AddrPort remote_;
};

class TCPListener {
 public:
  // Listens on `at`; port 0 picks a free port (see Addr).
  static base::Result<std::unique_ptr<TCPListener>> Listen(const netip::AddrPort& at);
  ~TCPListener();

  // The next connection; kClosed once Close has been called, kTimeout past
  // the deadline.
  base::Result<std::unique_ptr<TCPConn>> Accept();
  void SetDeadline(Deadline d);
  base::Result<void> Close();
  const netip::AddrPort& Addr() const { return addr_; }

 private:
  TCPListener(std::shared_ptr<PolledSocket> s, netip::AddrPort addr)
      : s_(std::move(s)), addr_(std::move(addr)) {}

  std::shared_ptr<PolledSocket> s_;
  netip::AddrPort addr_;
};

}  // namespace net
