// The packet path between the TUN device and the current session: reader
// tasks that check each packet from the device and hand it to the session,
// and the receiving task that writes the server's packets to the device.
// Nothing here allocates or locks per packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "client/session.h"
#include "direct/nic.h"
#include "engine/published.h"
#include "engine/status.h"
#include "netip/netip.h"
#include "rules/rules.h"
#include "tun/tun.h"

namespace engine {

// Outgoing TCP SYNs on HTTP/3 sessions are clamped to this path MTU, so that
// their segments fit a QUIC datagram: MSS 1117 for IPv4, 1097 for IPv6.
inline constexpr int kClampMTU = 1157;

class packetPath {
 public:
  struct sessionBox {
    std::shared_ptr<client::Session> session;
    bool clamp = false;  // clamp the MSS of SYNs (HTTP/3)
  };

  // The current session, none between sessions.
  Published<sessionBox> cur;
  // The source prefixes allowed on packets from the device: the device's
  // addresses.
  Published<std::vector<netip::Prefix>> allowSrc;

  // What the rule layer's per-packet decision reads, replaced as a whole
  // whenever one part changes: the rule set, whether it is applied natively
  // (then the routing table steers and nothing is diverted here), the NIC
  // that takes direct packets, and the addresses never diverted (the
  // tunnel's DNS servers).
  struct ruleView {
    std::shared_ptr<const rules::Set> set;
    bool native = false;
    std::shared_ptr<direct::NIC> nic;
    std::vector<netip::Addr> always;
  };
  Published<ruleView> rules;

  // What one reading task holds of the shared references.
  struct view {
    explicit view(const packetPath& p) : cur(p.cur), allowSrc(p.allowSrc), rules(p.rules) {}
    Published<sessionBox>::View cur;
    Published<std::vector<netip::Prefix>>::View allowSrc;
    Published<ruleView>::View rules;
  };

  // Reads one device queue until its read fails (the device was closed),
  // forwarding every packet.
  void fromDevice(tun::Device& queue);
  // Decides the fate of one packet from the device: diverted by the rules,
  // dropped for the first reason that applies, or sent to the session. An
  // ICMP answer from the session goes back to `queue`.
  void forward(view& v, tun::Device& queue, std::span<std::uint8_t> pkt);
  // Copies the session's packets to the device's first queue until the
  // session's read fails; returns that error. Packets that are already
  // waiting together go to the device's writer together, so that it can
  // join them into fewer writes.
  base::Error toDevice(client::Session& session, tun::Device& device);

  // Every counter, each read atomically.
  engine::Stats Stats() const;

 private:
  // The rule layer's per-packet decision for a packet of the tunnel's own
  // addresses: true when the NIC took it to send it outside the tunnel. With
  // no rules, native rules or no NIC nothing is diverted.
  bool direct(view& v, std::span<const std::uint8_t> pkt, const netip::Addr& dst);

  using counter = std::atomic<std::uint64_t>;
  // Each group is updated by different tasks, so each has its cache line.
  struct alignas(64) {
    counter bytes{0}, packets{0};
  } rx_;
  struct alignas(64) {
    counter bytes{0}, packets{0}, direct{0};
  } tx_;
  struct alignas(64) {
    counter notOurs{0}, disconnected{0}, sessionEnding{0}, malformed{0}, deviceWrite{0};
  } drops_;
};

}  // namespace engine
