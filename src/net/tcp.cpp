/*
 * Builds TCP connections and listeners from the raw calls in net::sys and a PolledSocket that
 * carries out the I/O. A listener is opened, configured and bound in Listen; Accept then adopts
 * each new raw socket and hands it to TCPConn::FromSocket. Reads, writes, deadlines and closing
 * are passed on to the PolledSocket.
 */
#include "net/tcp.h"

#include "base/fmt.h"
#include "net/polled_socket.h"
#include "net/sys.h"

namespace net {

// The socket must already be connected, or PeerAddr fails. Both addresses are read once here and
// handed to the new object.
base::Result<std::unique_ptr<TCPConn>> TCPConn::FromSocket(std::shared_ptr<PolledSocket> s) {
  if (auto r = sys::SetNoDelay(s->Raw()); !r) return base::Fail(r.error());
  auto local = sys::LocalAddr(s->Raw());
  if (!local) return base::Fail(local.error());
  auto remote = sys::PeerAddr(s->Raw());
  if (!remote) return base::Fail(remote.error());
  return std::unique_ptr<TCPConn>(new TCPConn(std::move(s), *local, *remote));
}

base::Result<std::size_t> TCPConn::Read(std::span<std::uint8_t> buf) {
  return s_->Read(buf);
}

base::Result<void> TCPConn::Write(std::span<const std::uint8_t> buf) {
  return s_->Write(buf);
}

base::Result<void> TCPConn::Close() {
  return s_->Close();
}

base::Result<void> TCPConn::CloseWrite() {
  return s_->ShutdownWrite();
}

void TCPConn::SetDeadline(Deadline d) {
  s_->SetReadDeadline(d);
  s_->SetWriteDeadline(d);
}

void TCPConn::SetReadDeadline(Deadline d) {
  s_->SetReadDeadline(d);
}

void TCPConn::SetWriteDeadline(Deadline d) {
  s_->SetWriteDeadline(d);
}

base::Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const netip::AddrPort& at) {
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Errorf("listen tcp %s: %w", at.String(), e));
  };
  auto raw = sys::OpenSocket(at.Addr(), true);
  if (!raw) return wrap(raw.error());
  auto s = PolledSocket::Adopt(*raw);
  if (!s) return wrap(s.error());
  // Must come before Bind, because the option affects how the port is claimed.
  if (auto r = sys::SetReuseAddr(*raw); !r) return wrap(r.error());
  if (auto r = sys::Bind(*raw, at); !r) return wrap(r.error());
  if (auto r = sys::Listen(*raw); !r) return wrap(r.error());
  // Asked for after binding, so that a request for port 0 yields the port the system chose.
  auto addr = sys::LocalAddr(*raw);
  if (!addr) return wrap(addr.error());
  return std::unique_ptr<TCPListener>(new TCPListener(std::move(*s), *addr));
}

TCPListener::~TCPListener() {
  (void)Close();
}

base::Result<std::unique_ptr<TCPConn>> TCPListener::Accept() {
  auto raw = s_->Accept();
  if (!raw) return base::Fail(raw.error());
  auto s = PolledSocket::Adopt(*raw);
  if (!s) return base::Fail(s.error());
  return TCPConn::FromSocket(std::move(*s));
}

void TCPListener::SetDeadline(Deadline d) {
  // A pending connection makes a listening socket readable, so the read deadline is the one that
  // applies to Accept.
  s_->SetReadDeadline(d);
}

base::Result<void> TCPListener::Close() {
  return s_->Close();
}

}  // namespace net
