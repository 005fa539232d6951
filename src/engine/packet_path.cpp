/*
 * Moves packets between the device queues and the session, counting what is sent, received,
 * diverted or lost. Outgoing, fromDevice() passes each packet to forward(), which offers it to
 * direct() before it looks at the session; incoming, toDevice() loops until a session read fails.
 * The tasks share published references, read through a view each reader owns, and atomic counters.
 */
#include "engine/packet_path.h"

#include <algorithm>

#include "packet/packet.h"

namespace engine {

namespace {

// The counters are plain totals that order no other memory, so relaxed access is enough. A Stats()
// snapshot may catch a packet counted whose bytes are not yet added.
constexpr auto kRelaxed = std::memory_order_relaxed;

bool allowed(const std::vector<netip::Prefix>* list, const netip::Addr& src) {
  // No list allows nothing, so the prefixes must be stored before the readers start, as apply()
  // does, or the first packets would be dropped as not ours.
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(),
                     [&](const netip::Prefix& p) { return p.Contains(src); });
}

}  // namespace

void packetPath::fromDevice(tun::Device& queue) {
  view v(*this);
  tun::ReadPackets(
      queue, 65535, [&](std::span<std::uint8_t> pkt) { forward(v, queue, pkt); }, nullptr);
}

void packetPath::forward(view& v, tun::Device& queue, std::span<std::uint8_t> pkt) {
  const auto addrs = packet::Addrs(pkt);
  const bool ours = addrs && allowed(v.allowSrc.Get(), addrs->Src);
  // Tried before the session check, so direct traffic keeps flowing between sessions; testing
  // `ours` first keeps packets with a foreign source away from the NIC.
  if (ours && direct(v, pkt, addrs->Dst)) return;
  const sessionBox* box = v.cur.Get();
  if (!addrs) {
    drops_.malformed.fetch_add(1, kRelaxed);
    return;
  }
  if (!ours) {
    drops_.notOurs.fetch_add(1, kRelaxed);
    return;
  }
  if (box == nullptr) {
    drops_.disconnected.fetch_add(1, kRelaxed);
    return;
  }
  if (box->clamp) packet::ClampMSS(pkt, kClampMTU);
  auto reply = box->session->WritePacket(pkt);
  if (!reply) {
    drops_.sessionEnding.fetch_add(1, kRelaxed);
    return;
  }
  // A packet the session answers is counted neither as sent nor as dropped.
  if (!reply->empty()) {
    (void)queue.Write(*reply);
    return;
  }
  tx_.packets.fetch_add(1, kRelaxed);
  tx_.bytes.fetch_add(pkt.size(), kRelaxed);
}

base::Error packetPath::toDevice(client::Session& session, tun::Device& device) {
  tun::Device& queue = *tun::Queues(device).front();
  const auto writer = queue.NewWriter();
  std::vector<std::uint8_t> buf(65535);
  // Not retried: a packet the device refused is lost, and counted as such.
  auto lost = [&](std::size_t n) {
    if (n > 0) drops_.deviceWrite.fetch_add(n, kRelaxed);
  };
  for (;;) {
    auto n = session.ReadPacket(buf);
    if (!n) {
      // Packets the writer still holds are written before returning, so the end of the session
      // does not discard them.
      lost(writer->Flush());
      return n.error();
    }
    rx_.packets.fetch_add(1, kRelaxed);
    rx_.bytes.fetch_add(*n, kRelaxed);
    lost(writer->Add(std::span(buf.data(), *n)));
    // The writer may hold packets back to write them together, but only
    // while more are already here: the last of a batch goes out before the
    // next read can wait.
    if (!session.Pending()) lost(writer->Flush());
  }
}

bool packetPath::direct(view& v, std::span<const std::uint8_t> pkt, const netip::Addr& dst) {
  const ruleView* r = v.rules.Get();
  if (r == nullptr || !r->set || r->native || !r->nic) return false;
  if (r->set->Lookup(dst) != rules::Action::kDirect) return false;
  // This exception outranks the rule set: a DNS server inside a direct range still gets its
  // queries through the tunnel.
  if (std::find(r->always.begin(), r->always.end(), dst) != r->always.end()) return false;
  r->nic->Inject(pkt);
  tx_.direct.fetch_add(1, kRelaxed);
  return true;
}

Stats packetPath::Stats() const {
  engine::Stats s;
  s.RxBytes = rx_.bytes.load(kRelaxed);
  s.RxPackets = rx_.packets.load(kRelaxed);
  s.TxBytes = tx_.bytes.load(kRelaxed);
  s.TxPackets = tx_.packets.load(kRelaxed);
  s.DirectPackets = tx_.direct.load(kRelaxed);
  s.Drops.NotOurs = drops_.notOurs.load(kRelaxed);
  s.Drops.Disconnected = drops_.disconnected.load(kRelaxed);
  s.Drops.SessionEnding = drops_.sessionEnding.load(kRelaxed);
  s.Drops.Malformed = drops_.malformed.load(kRelaxed);
  s.Drops.DeviceWrite = drops_.deviceWrite.load(kRelaxed);
  s.Dropped = s.Drops.Total();
  return s;
}

}  // namespace engine
