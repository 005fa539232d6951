/*
 * Opens UDP and ICMP sockets and presents them as connections. Both dial functions open a socket
 * and hand it to connect, which adopts it, runs the control hook and records the peer; the polled
 * socket beneath supplies blocking, deadlines and closing. An ICMP connection gets one more
 * wrapper, so that raw and ping sockets read alike.
 */
#include "net/datagram.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "net/polled_socket.h"
#include "net/sys.h"

namespace net {

base::Result<std::size_t> DatagramConn::Read(std::span<std::uint8_t> buf) {
  auto r = s_->Read(buf);
  // A stream's end is an empty datagram here.
  if (!r && r.error().Is(kEOF)) return std::size_t{0};
  return r;
}

base::Result<void> DatagramConn::Write(std::span<const std::uint8_t> buf) {
  return s_->Write(buf);
}

base::Result<void> DatagramConn::Close() {
  return s_->Close();
}

void DatagramConn::SetDeadline(Deadline d) {
  s_->SetReadDeadline(d);
  s_->SetWriteDeadline(d);
}

void DatagramConn::SetReadDeadline(Deadline d) {
  s_->SetReadDeadline(d);
}

void DatagramConn::SetWriteDeadline(Deadline d) {
  s_->SetWriteDeadline(d);
}

namespace {

// ICMP messages as a raw socket would give them, over either kind of socket.
class icmpConn final : public Conn {
 public:
  // A raw IPv6 socket needs neither step: the system delivers ICMPv6 without the IP header and
  // leaves the identifier as written.
  icmpConn(std::unique_ptr<DatagramConn> c, bool raw, bool v4)
      : c_(std::move(c)), stripHeader_(raw && v4), keepIdent_(!raw) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = c_->Read(buf);
    if (!n) return n;
    std::size_t size = *n;
    if (stripHeader_) {
      // IPv4 raw sockets deliver the IP header as well.
      std::size_t ihl = size > 0 ? std::size_t(buf[0] & 0x0f) * 4 : 0;
      // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the
      // smallest IPv4 header. A length below that, or beyond what was read, turns the datagram
      // into an empty message.
      if (ihl < 20 || ihl > size) return std::size_t{0};
      // The ranges can overlap, hence memmove: 84 bytes with a 20-byte header leave 64 to move
      // down.
      std::memmove(buf.data(), buf.data() + ihl, size - ihl);
      size -= ihl;
    }
    // The ICMP echo header is 8 bytes long, with the identifier in bytes 4 and 5, high byte first.
    if (keepIdent_ && size >= 8) {
      std::uint16_t id = ident_.load();
      buf[4] = std::uint8_t(id >> 8);
      buf[5] = std::uint8_t(id);
    }
    return size;
  }

  base::Result<void> Write(std::span<const std::uint8_t> buf) override {
    // Stored before sending, because a reader on another thread may get the reply as soon as the
    // datagram is out. Only the latest identifier is kept.
    if (buf.size() >= 8) ident_.store(std::uint16_t(buf[4] << 8 | buf[5]));
    return c_->Write(buf);
  }

  base::Result<void> Close() override { return c_->Close(); }
  void SetDeadline(Deadline d) override { c_->SetDeadline(d); }
  void SetReadDeadline(Deadline d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { c_->SetWriteDeadline(d); }

 private:
  std::unique_ptr<DatagramConn> c_;
  const bool stripHeader_;
  const bool keepIdent_;
  // Atomic because one thread may read while another writes; 0 until the first write of 8 bytes or
  // more.
  std::atomic<std::uint16_t> ident_{0};
};

// Connects an opened datagram socket under the context, after `control`.
base::Result<std::unique_ptr<DatagramConn>> connect(const base::Context& ctx,
                                                    base::Result<RawSocket> raw,
                                                    std::string_view network,
                                                    const netip::AddrPort& to,
                                                    const ControlFunc& control) {
  if (!raw) return base::Fail(raw.error());
  // From here the adopted socket owns the handle, so each early return below closes it.
  auto s = PolledSocket::Adopt(*raw);
  if (!s) return base::Fail(s.error());
  if (control) {
    if (auto r = control(network, to, (*s)->Raw()); !r) return base::Fail(r.error());
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  // Connecting a datagram socket only records the peer: it never waits.
  if (auto r = (*s)->Connect(to); !r) return base::Fail(r.error());
  return std::make_unique<DatagramConn>(std::move(*s));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> DialUDP(const base::Context& ctx,
                                            const netip::AddrPort& address,
                                            const ControlFunc& control) {
  netip::Addr ip = address.Addr().Unmap();
  const char* network = ip.Is4() ? "udp4" : "udp6";
  netip::AddrPort to(ip, address.Port());
  auto c = connect(ctx, sys::OpenSocket(ip, false), network, to, control);
  if (!c) return base::Fail(base::Errorf("dial %s %s: %w", network, to.String(), c.error()));
  return std::unique_ptr<Conn>(std::move(*c));
}

base::Result<std::unique_ptr<Conn>> DialICMP(const base::Context& ctx, const netip::Addr& address,
                                             const ControlFunc& control) {
  netip::Addr ip = address.Unmap();
  const char* network = ip.Is4() ? "ip4:icmp" : "ip6:ipv6-icmp";
  netip::AddrPort to(ip, 0);
  bool raw = true;
  // Any failure to open a raw socket leads to the ping socket; if that fails too, its error is the
  // one reported.
  auto s = sys::OpenICMPSocket(ip, true);
  if (!s) {
    raw = false;
    s = sys::OpenICMPSocket(ip, false);
  }
  auto c = connect(ctx, s, network, to, control);
  if (!c) return base::Fail(base::Errorf("dial %s %s: %w", network, ip.String(), c.error()));
  return std::unique_ptr<Conn>(std::make_unique<icmpConn>(std::move(*c), raw, ip.Is4()));
}

}  // namespace net
