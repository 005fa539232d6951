// Echo requests through a probe's session and the answers that come back:
// echo replies, and "too big" answers from the session itself or from the
// network.
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "base/fmt.h"
#include "packet/packet.h"
#include "vesperlinctl/probe.h"

namespace vesperlinctl {

namespace {

constexpr std::size_t kPayload = 56;  // data bytes after the 8-byte ICMP header

// What one answer says about one of our echo requests.
struct answer {
  int seq = 0;
  EchoResult result = EchoResult::kReply;
  int mtu = 0;
  std::chrono::steady_clock::time_point at;
};

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The identifier and sequence number of an echo request quoted in an ICMP
// error: the original IP header followed by at least 8 bytes of its message.
std::optional<std::pair<std::uint16_t, std::uint16_t>> quotedEcho(
    std::span<const std::uint8_t> quote) {
  if (quote.empty()) return std::nullopt;
  std::size_t header = 0;
  std::uint8_t request = 0;
  if (quote[0] >> 4 == 4) {
    header = static_cast<std::size_t>(quote[0] & 0x0f) * 4;
    if (quote.size() < 20 || header < 20 || quote[9] != 1) return std::nullopt;
    request = 8;
  } else if (quote[0] >> 4 == 6) {
    header = 40;
    if (quote.size() < 40 || quote[6] != 58) return std::nullopt;
    request = 128;
  } else {
    return std::nullopt;
  }
  if (quote.size() < header + 8 || quote[header] != request) return std::nullopt;
  return std::pair{be16(quote, header + 4), be16(quote, header + 6)};
}

// The answer a packet carries for echo requests with identifier id, if any.
std::optional<answer> classify(std::span<const std::uint8_t> pkt, std::uint16_t id) {
  auto m = packet::ICMP(pkt);
  if (!m) return std::nullopt;
  const auto msg = m->Message;
  const bool v4 = m->Src.Is4();
  const std::uint8_t type = msg[0], code = msg[1];
  if ((v4 && type == 0 && code == 0) || (!v4 && type == 129 && code == 0)) {
    if (be16(msg, 4) != id) return std::nullopt;
    return answer{be16(msg, 6), EchoResult::kReply, 0, std::chrono::steady_clock::now()};
  }
  const bool tooBig = v4 ? type == 3 && code == 4 : type == 2;
  if (!tooBig) return std::nullopt;
  auto quoted = quotedEcho(msg.subspan(8));
  if (!quoted || quoted->first != id) return std::nullopt;
  const auto mtu =
      v4 ? be16(msg, 6) : static_cast<std::uint32_t>(be16(msg, 4)) << 16 | be16(msg, 6);
  return answer{quoted->second, EchoResult::kTooBig, static_cast<int>(mtu),
                std::chrono::steady_clock::now()};
}

// Answers as they arrive, for the sender to wait on.
class answers {
 public:
  void Put(answer a) {
    std::lock_guard lock(mu_);
    list_.push_back(a);
    cv_.notify_all();
  }
  // The first answer for seq before `until` (answers for other sequence
  // numbers are dropped), or none.
  std::optional<answer> For(int seq, std::chrono::steady_clock::time_point until,
                            const base::Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!list_.empty()) {
        answer a = list_.front();
        list_.pop_front();
        if (a.seq == seq) return a;
      }
      if (ctx.Done() || std::chrono::steady_clock::now() >= until) return std::nullopt;
      // Short slices, so that the end of ctx is noticed too.
      cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 50ms));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<answer> list_;
};

std::vector<std::uint8_t> echoRequest(const netip::Addr& src, const netip::Addr& dst,
                                      std::uint16_t id, std::uint16_t seq) {
  std::array<std::uint8_t, kPayload> payload;
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(8 + i);
  return packet::EchoRequest(src, dst, id, seq, payload);
}

}  // namespace

PingReport Ping(const base::Context& ctx, client::Session& session, Receiver& packets,
                const client::Config& assigned, const ProbeOptions& o,
                const std::function<void(const PingReport&, const Echo&)>& onEcho) {
  PingReport p;
  p.Target = o.Ping->Unmap();
  for (const auto& a : assigned.Addresses) {
    if (a.Addr().Is4() == p.Target.Is4()) {
      p.Source = a.Addr();
      break;
    }
  }
  if (!p.Source.IsValid()) {
    p.Err = base::Errorf("no assigned %s address to ping %s from", p.Target.Is4() ? "IPv4" : "IPv6",
                         p.Target.String());
    (void)session.Close();
    return p;
  }

  const auto id = static_cast<std::uint16_t>(std::random_device{}());
  answers got;
  packets.SetHandler([&](std::span<const std::uint8_t> pkt) {
    if (auto a = classify(pkt, id)) got.Put(*a);
  });

  for (int seq = 1; seq <= o.Count && !ctx.Done(); ++seq) {
    const auto sent = std::chrono::steady_clock::now();
    auto w =
        session.WritePacket(echoRequest(p.Source, p.Target, id, static_cast<std::uint16_t>(seq)));
    if (!w) {
      p.Err = w.error();
      break;
    }
    if (!w->empty()) {
      if (auto a = classify(*w, id)) got.Put(*a);
    }
    Echo e{.Seq = seq};
    if (auto a = got.For(seq, sent + o.ReplyWait, ctx)) {
      e.Result = a->result;
      e.MTU = a->mtu;
      if (a->result == EchoResult::kReply) e.RTT = a->at - sent;
    } else if (ctx.Done()) {
      break;
    }
    p.Echoes.push_back(e);
    if (onEcho) onEcho(p, e);
    if (seq < o.Count) (void)ctx.WaitUntil(sent + o.Interval);
  }
  packets.SetHandler({});
  (void)session.Close();
  return p;
}

}  // namespace vesperlinctl
