/*
 * Relays pings in three steps on different threads. The injecting thread filters the packet and
 * takes one of the NIC's places, a task dials the destination and waits for the matching reply,
 * and the stack thread writes that reply to the tunnel with the addresses swapped. A place stays
 * taken until its task ends, with or without a reply.
 */
#include "direct/echo.h"

#include <algorithm>

#include "base/context.h"
#include "direct/core.h"
#include "direct/stack.h"
#include "packet/packet.h"

namespace direct {
namespace {

constexpr std::uint8_t kEchoRequest4 = 8;
constexpr std::uint8_t kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128;
constexpr std::uint8_t kEchoReply6 = 129;

// Warns once per NIC: exchange lets a single task see false. The context is tested first, so
// failures caused by closing neither log nor use up the warning.
void pingFailed(link& l, const base::Error& err) {
  if (l.ctx.Done() || l.pingWarned.exchange(true)) return;
  l.log.Warn("direct: cannot send ICMP echo requests; pings to direct destinations are lost",
             slog::Any("error", err));
}

}  // namespace

void echo(const std::shared_ptr<link>& l, std::span<const std::uint8_t> pkt) {
  auto m = packet::ICMP(pkt);
  if (!m) return;
  std::uint8_t request = m->Src.Is4() ? kEchoRequest4 : kEchoRequest6;
  if (m->Message[0] != request || m->Message[1] != 0) return;
  // fetch_add returns the count before it: 63 takes the last of 64 places, 64 is undone. Adding
  // before testing keeps two threads from both taking the last place.
  if (l->pings.fetch_add(1) >= kMaxPings) {
    l->pings.fetch_sub(1);
    return;
  }
  // The caller may reuse its buffer once Inject returns, so the task owns a copy.
  std::vector<std::uint8_t> msg(m->Message.begin(), m->Message.end());
  bool started = core::get().spawn([l, src = m->Src, dst = m->Dst, msg = std::move(msg)] {
    if (auto reply = ping(*l, dst, msg)) {
      auto out = packet::ICMPPacket(dst, src, *reply);
      // Written by the stack thread, which writes nothing for a NIC that closed.
      if (!out.empty()) {
        core::get().post([l, out = std::move(out)] {
          if (l->nif != nullptr) (void)l->write(out);
        });
      }
    }
    l->pings.fetch_sub(1);
  });
  // A refused task never runs, so its place is given back here.
  if (!started) l->pings.fetch_sub(1);
}

std::optional<std::vector<std::uint8_t>> ping(link& l, const netip::Addr& dst,
                                              std::span<const std::uint8_t> msg) {
  auto [ctx, cancel] = base::WithTimeout(l.ctx, kEchoTimeout);
  struct cancelOnExit {
    base::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } guard{cancel};

  bool v4 = dst.Is4();
  auto dialed = l.dial(ctx, v4 ? "ip4:icmp" : "ip6:ipv6-icmp", dst.String());
  if (!dialed) {
    pingFailed(l, dialed.error());
    return std::nullopt;
  }
  std::shared_ptr<net::Conn> conn = std::move(*dialed);
  struct closeOnExit {
    net::Conn& c;
    ~closeOnExit() { (void)c.Close(); }
  } closer{*conn};
  // The timeout bounds every read; closing the NIC cuts it short.
  conn->SetDeadline(ctx.Deadline().value_or(net::kNoDeadline));
  // A deadline in the past makes a waiting Read fail at once. The guards unwind in reverse order,
  // so this hook is stopped before the connection closes and before ping cancels its own context.
  base::StopFunc stop = base::AfterFunc(ctx, [conn] { conn->SetDeadline(net::Deadline::min()); });
  struct stopOnExit {
    base::StopFunc& f;
    ~stopOnExit() { f(); }
  } stopper{stop};

  std::vector<std::uint8_t> req(msg.begin(), msg.end());
  // The checksum field has to be zero while the sum over the message is taken.
  req[2] = 0;
  req[3] = 0;
  if (v4) {
    // The system fills in ICMPv6 checksums itself (they cover its addresses).
    std::uint16_t sum = packet::Checksum(req);
    req[2] = std::uint8_t(sum >> 8);
    req[3] = std::uint8_t(sum);
  }
  if (auto w = conn->Write(req); !w) {
    pingFailed(l, w.error());
    return std::nullopt;
  }
  std::uint8_t want = v4 ? kEchoReply4 : kEchoReply6;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = conn->Read(buf);
    if (!n) return std::nullopt;
    if (*n < 8 || buf[0] != want || buf[1] != 0) continue;
    // Bytes 4 to 7 are the identifier and sequence number. A reply to another ping of the same
    // destination differs here and is skipped, and reading goes on until the deadline.
    if (!std::equal(buf.begin() + 4, buf.begin() + 8, req.begin() + 4)) continue;
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

}  // namespace direct
