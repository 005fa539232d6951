#include "connectip-server/tunnel.h"

#include <condition_variable>
#include <thread>

#include "capsule/capsule.h"
#include "packet/packet.h"
#include "varint/varint.h"

namespace connectipserver {
namespace {

constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

}  // namespace

std::vector<std::uint8_t> Assignment::Encode() const {
  std::vector<std::uint8_t> out;
  // DNS first: a client is ready once it has addresses and routes, and the
  // DNS offer belongs in its first view of the assignment.
  if (DNS) capsule::AppendDNSAssign(out, *DNS);
  if (Addresses) capsule::AppendAddressAssign(out, *Addresses);
  if (Routes) capsule::AppendRouteAdvertisement(out, *Routes);
  out.insert(out.end(), Raw.begin(), Raw.end());
  return out;
}

std::vector<std::uint8_t> EchoReply(std::span<const std::uint8_t> pkt) {
  auto m = packet::ICMP(pkt);
  if (!m) return {};
  bool v4 = m->Src.Is4();
  if (m->Message[0] != (v4 ? kEchoRequest4 : kEchoRequest6) || m->Message[1] != 0) return {};
  std::vector<std::uint8_t> msg(m->Message.begin(), m->Message.end());
  msg[0] = v4 ? kEchoReply4 : kEchoReply6;
  msg[2] = msg[3] = 0;
  return packet::ICMPPacket(m->Dst, m->Src, msg);
}

base::Result<void> tunnel::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::Ok();
  std::shared_lock life(lifeMu_);
  if (ended_) return base::Fail(net::kClosed);
  return stream_.Write(bytes);
}

void tunnel::close() {
  std::shared_lock life(lifeMu_);
  if (!ended_) (void)stream_.Close();
}

void tunnel::end() {
  (void)stream_.Close();  // unblocks a send waiting for the peer
  std::unique_lock life(lifeMu_);
  ended_ = true;
}

base::Result<void> tunnel::send(const Assignment& a) {
  auto r = write(a.Encode());
  if (r && a.Hangup) close();
  return r;
}

base::Result<void> tunnel::sendPacket(std::span<const std::uint8_t> packet) {
  std::shared_lock life(lifeMu_);
  if (ended_) return base::Fail(net::kClosed);
  if (sender_) {
    auto r = sender_(packet);
    if (r) packetsOut_.fetch_add(1, std::memory_order_relaxed);
    return r;
  }
  // The capsule is built in a buffer of the sending thread's own: the frame
  // reader sends too (echo replies), so it must never wait for a task that
  // waits for the reader to take in window updates.
  thread_local std::vector<std::uint8_t> out;
  out.clear();
  capsule::AppendDatagram(out, packet);
  auto r = stream_.Write(out);
  if (r) packetsOut_.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void tunnel::onPacket(std::span<const std::uint8_t> packet, bool more) {
  packetsIn_.fetch_add(1, std::memory_order_relaxed);
  if (opt_.OnPacket) {
    opt_.OnPacket(packet, [this](std::span<const std::uint8_t> p) { return sendPacket(p); });
  } else if (opt_.Echo) {
    if (auto reply = EchoReply(packet); !reply.empty()) (void)sendPacket(reply);
  }
  if (!more && opt_.OnBatchEnd) opt_.OnBatchEnd();
}

base::Result<void> tunnel::run(net::BufReader& r) {
  Lease lease;
  if (opt_.Assign) {
    auto l = opt_.Assign([this](std::span<const std::uint8_t> p) { return sendPacket(p); });
    if (!l) return base::Fail(l.error());
    lease = std::move(*l);
    Assignment initial = opt_.Initial;
    initial.Addresses = lease.Addresses;
    if (auto s = send(initial); !s) return s;
  } else if (auto s = send(opt_.Initial); !s) {
    return s;
  }

  // The later steps run beside the reader and stop when it ends.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::jthread later([&] {
    for (const Step& step : opt_.Later) {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, step.Delay, [&] { return done; })) return;
      lock.unlock();
      if (!send(step.Send)) return;
    }
  });
  auto stopLater = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  };

  std::vector<std::uint8_t> buf(capsule::kMaxValue);
  for (;;) {
    auto c = capsule::Read(r, buf);
    if (!c) {
      stopLater();
      close();  // a step blocked in a write ends with the stream
      return base::Fail(c.error());
    }
    if (c->type != capsule::kDatagram) continue;
    auto ctx = varint::Decode(c->value);
    if (!ctx || ctx->value != 0) continue;
    onPacket(c->value.subspan(ctx->length), capsule::PacketBuffered(r.Peek()));
  }
}

}  // namespace connectipserver
