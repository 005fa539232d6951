// The rule layer: a tunnel's split-tunnel rule set and how it is applied.
// Natively, the tunnel's own routes become the default routes (or none) and
// the host routes the set's exceptions; in userspace, the tunnel keeps its
// routes and the packet path hands packets for direct destinations to a NIC
// on the shared direct stack.
#include "base/fmt.h"
#include "engine/engine.h"

namespace engine {

const base::Error kNativeUnavailable("native mode is not available on this platform yet");
const base::Error kUserspaceNeedsRoutes(
    "rules in userspace mode need the server's routes: turn the rules off, use native mode, or "
    "remove ServerRoutes = off");

namespace {

// Dials with the system's routing table deciding the way out: for hosts that
// cannot bind sockets to the physical interface.
direct::Dial plainDial() {
  return [](const base::Context& ctx, std::string_view network,
            std::string_view address) -> base::Result<std::unique_ptr<net::Conn>> {
    if (network != "tcp") {
      return base::Fail(
          base::Errorf("dial %s %s: only tcp without the host's dialer", network, address));
    }
    auto to = netip::AddrPort::Parse(address);
    if (!to) return base::Fail(to.error());
    auto c = net::Dialer{}.DialTCP(ctx, *to);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  };
}

}  // namespace

slog::Logger Engine::ruleLog() const {
  return Logger ? *Logger : slog::Default();
}

base::Result<void> Engine::SetRules(std::shared_ptr<const rules::Set> set, bool native) {
  if (set) {
    if (native) {
      auto* ruler = dynamic_cast<NativeRuler*>(Host.get());
      if (ruler == nullptr || !ruler->NativeSupported()) return base::Fail(kNativeUnavailable);
    } else if (NoServerRoutes) {
      return base::Fail(kUserspaceNeedsRoutes);
    }
  }
  bool signal = false;
  {
    std::lock_guard lock(rules_.mu);
    const bool wasNative = rules_.native && rules_.set;
    rules_.native = native;
    rules_.set = std::move(set);
    if (!rules_.set || native) {
      closeNICLocked();
    } else if (rules_.dev) {
      attachNICLocked();
    }
    publishRulesLocked();
    signal = wasNative || (native && rules_.set);
  }
  if (signal) reapply_.TryPut(unit{});
  return base::Ok();
}

Engine::RuleSetting Engine::Rules() const {
  std::lock_guard lock(rules_.mu);
  return {rules_.set, rules_.native && rules_.set};
}

// With native rules the tunnel captures everything (fallback proxy: the host
// routes the direct exceptions around it) or nothing (fallback direct: the
// host routes the proxy exceptions into it).
std::optional<std::vector<netip::Prefix>> Engine::nativeRoutes(const RuleSetting& r) {
  if (!r.Native) return std::nullopt;
  if (r.Set->Fallback() == rules::Action::kProxy) {
    return std::vector<netip::Prefix>{netip::Prefix(netip::Addr::From4({}), 0),
                                      netip::Prefix(netip::Addr::From16({}), 0)};
  }
  return std::vector<netip::Prefix>{};
}

void Engine::setNeverDivert(std::vector<netip::Addr> dns) {
  std::lock_guard lock(rules_.mu);
  rules_.always = std::move(dns);
  publishRulesLocked();
}

void Engine::applyNative(const RuleSetting& r, const std::string& device,
                         const netip::Addr& server) {
  auto* ruler = dynamic_cast<NativeRuler*>(Host.get());
  if (ruler == nullptr) return;
  if (r.Native) {
    const netip::Addr servers[] = {server};
    if (auto applied = ruler->ApplyRules(device, r.Set, servers); !applied) {
      log_.Warn("rules: native mode", slog::Any("error", applied.error()));
      return;
    }
    if (!rules_.applied.exchange(true)) log_.Info("rules on", slog::String("mode", "native"));
  } else if (rules_.applied.exchange(false)) {
    ruler->ClearRules(device);
  }
}

void Engine::devUp(const std::shared_ptr<tun::Device>& dev,
                   const std::vector<netip::Prefix>& addrs) {
  std::lock_guard lock(rules_.mu);
  rules_.dev = dev;
  rules_.devAddrs = addrs;
  attachNICLocked();
  publishRulesLocked();
}

void Engine::devDown() {
  std::lock_guard lock(rules_.mu);
  closeNICLocked();
  rules_.dev.reset();
  rules_.devAddrs.clear();
  publishRulesLocked();
}

void Engine::attachNICLocked() {
  if (!Direct || !rules_.set || rules_.native || !rules_.dev) return;
  closeNICLocked();
  std::vector<netip::Addr> addrs;
  for (const netip::Prefix& p : rules_.devAddrs) addrs.push_back(p.Addr());
  direct::Dial dial;
  if (auto* d = dynamic_cast<DirectDialer*>(Host.get())) {
    dial = d->DirectDial(rules_.dev->Name());
  } else {
    dial = plainDial();
    ruleLog().Warn("rules: this platform cannot bind direct connections to the physical interface");
  }
  // Packets the stack sends back go to the device's first queue.
  direct::WritePacket write =
      [dev = rules_.dev](std::span<const std::uint8_t> p) -> base::Result<void> {
    auto r = tun::Queues(*dev).front()->Write(p);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  auto nic = Direct->Attach(addrs, MTU, std::move(write), std::move(dial));
  if (!nic) {
    ruleLog().Warn("rules: the direct stack", slog::Any("error", nic.error()));
    return;
  }
  rules_.nic = std::move(*nic);
  ruleLog().Info("rules on", slog::String("mode", "userspace"));
}

// The packet path stops seeing the NIC before it closes.
void Engine::closeNICLocked() {
  std::shared_ptr<direct::NIC> nic = std::move(rules_.nic);
  rules_.nic.reset();
  if (!nic) return;
  publishRulesLocked();
  nic->Close();
}

void Engine::publishRulesLocked() {
  path_.rules.Store(std::make_shared<const packetPath::ruleView>(
      packetPath::ruleView{rules_.set, rules_.native, rules_.nic, rules_.always}));
}

}  // namespace engine
