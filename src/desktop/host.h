// The host: what one tunnel's engine needs from the machine. A TUN device
// with the tunnel's addresses, MTU and routes, the tunnel's DNS on it, a
// route to the server that does not loop through the tunnel, sockets bound
// to the physical interface, and putting routes back when something else
// disturbed them. Every change to the system goes through `sys`.
//
// Close takes back everything: the server's route, the DNS and the device,
// whose addresses and routes go with it. If the process dies instead, Linux
// removes the device with its routes and addresses (the device lives only as
// long as its descriptors), and systemd-resolved forgets the DNS of a link
// that is gone. What stays is the host route to the server via the physical
// gateway: it sends the server's traffic where it would go anyway, and the
// next run of the tunnel takes it over and removes it when it closes. On
// Windows the adapter goes when the process's handle to it closes, and its
// routes with it; the system may keep its addresses for the adapter's
// identity (the GUID follows from the name), so opening the device sets the
// addresses whole, removing those of an earlier run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conf/conf.h"
#include "desktop/sys.h"
#include "direct/nic.h"
#include "engine/engine.h"
#include "engine/host.h"
#include "engine/settings.h"
#include "netip/netip.h"
#include "rules/rules.h"
#include "slog/slog.h"
#include "sysdns/sysdns.h"
#include "tun/tun.h"

namespace desktop {

// The adapter name when the tunnel has none.
inline constexpr std::string_view kDefaultName = "vesperlin";

class Host final : public engine::Host,
                   public engine::Repairer,
                   public engine::NativeRuler,
                   public engine::DirectDialer {
 public:
  explicit Host(std::shared_ptr<desktop::sys> sys);
  ~Host() override = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Set before the engine runs; never changed afterwards.
  std::string Name;        // the adapter's name; empty: kDefaultName
  int Queues = 1;          // device queues
  std::string Interface;   // the physical interface; empty: that of the best default route
  std::uint32_t Mark = 0;  // firewall mark for the outer sockets; 0: none
  std::optional<slog::Logger> Logger;  // none: nothing is logged

  base::Result<void> Close() override;
  base::Result<std::shared_ptr<tun::Device>> Configure(const base::Context& ctx,
                                                       const engine::Settings& settings) override;
  base::Result<engine::Protection> Protect(const base::Context& ctx,
                                           const netip::Addr& server) override;
  // Puts back the routes of the device and the route to the server that
  // others disturbed, then applies the native rules again: their routes that
  // others deleted come back, and their direct routes move to a new physical
  // interface or gateway.
  void Repair(const base::Context& ctx, std::span<const std::string> otherDevices) override;
  // Native rules: with the fallback "proxy" each direct exception is routed
  // via the gateway of the physical interface carrying the family's default
  // route; with the fallback "direct" each proxy exception is routed on-link
  // into the device. What the device had before is replaced; Close takes it
  // back.
  base::Result<void> ApplyRules(std::string_view device, std::shared_ptr<const rules::Set> set,
                                std::span<const netip::Addr> servers) override;
  void ClearRules(std::string_view device) override;
  bool NativeSupported() override { return true; }
  // Dials whose sockets leave by the physical interface (Interface, else
  // that of the best default route of the destination's family other than
  // `device`), never by the tunnel's own device, with Mark when set.
  direct::Dial DirectDial(std::string_view device) override;

 private:
  // The host route that keeps the server outside the tunnel.
  struct hostRoute {
    netip::Prefix dst;  // the server as a single-address prefix
    netip::Addr gw;     // invalid: on-link
    std::string iface;
    bool operator==(const hostRoute&) const = default;
  };
  // The DNS handed to the adapter: `set` is recorded whether or not applying
  // it worked; `applied` says a revert is owed.
  // The native rules last applied successfully.
  struct nativeState {
    std::shared_ptr<const rules::Set> set;
    std::vector<netip::Addr> servers;
    std::string dev;
  };
  struct dnsState {
    std::string dev;
    sysdns::Config set;
    bool applied = false;
  };

  slog::Logger log() const;
  std::string devName() const;
  // Binds each socket to `iface` and, when `mark` is not 0, marks it.
  static base::Result<net::ControlFunc> control(desktop::sys& sys, std::string_view iface,
                                                std::uint32_t mark);
  void routeServer(const netip::Addr& server, const std::string& iface);
  void applyDNS(const std::string& dev, const sysdns::Config& cfg);
  void revertDNS();
  void repairRoutes(const base::Context& ctx, std::span<const std::string> otherDevices);
  base::Result<void> applyRules(const base::Context& ctx, std::string_view device,
                                std::shared_ptr<const rules::Set> set,
                                std::span<const netip::Addr> servers);
  // Deletes the native rules' routes of the device, keeping the record of
  // the rules for the next ApplyRules or Repair.
  void takeBackRules(std::string_view device);
  // Puts back the native rules' routes others deleted, and follows a new
  // physical interface or gateway.
  void repairNative(const base::Context& ctx);
  // Forgets the native rules' routes of the device that the routing table
  // no longer holds, so that applying the rules adds them again.
  void forgetVanishedRules(const std::string& device);

  std::shared_ptr<desktop::sys> sys_;
  std::shared_ptr<tun::Device> dev_;
  std::vector<netip::Prefix> addrs_;      // the device's addresses when it was opened
  std::vector<netip::Prefix> installed_;  // routes added through the device, in order
  std::set<netip::Prefix> installedSet_;  // the same, for lookups
  std::optional<hostRoute> bypass_;
  std::optional<nativeState> native_;
  dnsState dns_;
};

// "no password": neither the override nor the tunnel file gives one.
extern const base::Error kNoPassword;

// The engine for a tunnel file, with its host on this machine. `password`,
// when not empty, replaces the file's; `allowFiles` lets the file name CA
// files.
base::Result<std::unique_ptr<engine::Engine>> NewEngine(const conf::Config& cfg,
                                                        std::string_view password, bool allowFiles,
                                                        std::optional<slog::Logger> logger);

}  // namespace desktop
