/*
 * Folds address, route and DNS changes into one Config guarded by a mutex. The setters all go
 * through set, which decides whether a change completes readiness, is queued as an update or is
 * only stored.
 */
#include "client/config_state.h"

namespace client {

void configState::set(const std::function<void(Config&)>& change, bool addresses, bool routes) {
  std::lock_guard lk(mu_);
  change(cur_);
  // Taken before the flags change, so the call that completes readiness closes ready_ but queues
  // no update.
  const bool wasReady = haveAdr_ && haveRts_;
  haveAdr_ = haveAdr_ || addresses;
  haveRts_ = haveRts_ || routes;
  if (!wasReady) {
    if (haveAdr_ && haveRts_) ready_.Close();
    return;
  }
  updates_.Replace(cur_.clone());
}

void configState::setAddresses(std::span<const capsule::AssignedPrefix> prefixes) {
  static const netip::Prefix any4(netip::Addr::From4({0, 0, 0, 0}), 32);
  static const netip::Prefix any6(netip::Addr::From16({}), 128);
  std::vector<netip::Prefix> addrs;
  for (const auto& p : prefixes) {
    // A list left empty by this filter still counts as addresses received.
    if (p.Prefix != any4 && p.Prefix != any6) addrs.push_back(p.Prefix);
  }
  set([&](Config& c) { c.Addresses = std::move(addrs); }, true, false);
}

void configState::setRoutes(std::vector<capsule::RouteRange> routes) {
  set([&](Config& c) { c.Routes = std::move(routes); }, false, true);
}

void configState::setDNS(std::vector<capsule::DNSAssignment> dns) {
  set([&](Config& c) { c.DNS = std::move(dns); }, false, false);
}

Config configState::get() const {
  std::lock_guard lk(mu_);
  return cur_.clone();
}

}  // namespace client
