#include "net/dial.h"

#include "base/fmt.h"
#include "net/polled_socket.h"
#include "net/sys.h"

namespace net {

base::Result<std::unique_ptr<TCPConn>> Dialer::DialTCP(const base::Context& ctx,
                                                       const netip::AddrPort& address) const {
  netip::Addr ip = address.Addr().Unmap();
  const char* network = ip.Is4() ? "tcp4" : "tcp6";
  netip::AddrPort to(ip, address.Port());
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("dial %s %s: %w", network, to.String(), cause));
  };
  if (auto err = ctx.Err()) return fail(*err);

  auto raw = sys::OpenSocket(ip, true);
  if (!raw) return fail(raw.error());
  auto s = PolledSocket::Adopt(*raw);
  if (!s) return fail(s.error());
  std::shared_ptr<PolledSocket> sock = std::move(*s);
  if (KeepAlive.Enable) {
    auto r = sys::SetKeepAlive(sock->Raw(), KeepAlive.Idle, KeepAlive.Interval, KeepAlive.Count);
    if (!r) return fail(r.error());
  }
  if (Control) {
    if (auto r = Control(network, to, sock->Raw()); !r) return fail(r.error());
  }

  // The context's deadline bounds the connect; its cancellation cuts it
  // short. The action holds the socket, so it may run late without harm.
  sock->SetWriteDeadline(ctx.Deadline().value_or(kNoDeadline));
  base::StopFunc stop = base::AfterFunc(ctx, [sock] { sock->SetWriteDeadline(Deadline::min()); });
  auto connected = sock->Connect(to);
  stop();
  // The socket's deadline is the context's own: a connect that timed out ends
  // with the context's error even before the context's timer has run.
  if (auto err = base::ErrOrPastDeadline(ctx)) return fail(*err);
  if (!connected) return fail(connected.error());
  sock->SetWriteDeadline(kNoDeadline);

  auto conn = TCPConn::FromSocket(std::move(sock));
  if (!conn) return fail(conn.error());
  return conn;
}

}  // namespace net
