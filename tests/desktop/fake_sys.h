// A sys that records every call as one line of text and answers from
// tables a test fills in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "desktop/sys.h"
#include "net/conn.h"
#include "support/fake_tun.h"

namespace desktop {

// Stands in for the system layer, so a test can check which operations were asked for, and in what
// order, without touching the machine. Operations pass through record(), which logs the line and
// then decides from the failing set whether the call fails; OnLink alone skips it. Successful
// queries are answered from the public tables, which a test fills in beforehand. Route lists are
// split into one line and one outcome per route. Nothing here takes a lock, so calls must not
// overlap.
class fakeSys final : public sys {
 public:
  // Calls, one line each: "AddRoute vl0 10.0.0.0/8".
  std::vector<std::string> calls;
  // Operations (by name, or "name argument") that fail with "boom".
  std::set<std::string> failing;
  // Also the answer for IPv6 for as long as defaultInterface6 is unset.
  std::string defaultInterface = "eth0";
  std::map<std::string, netip::Addr> gateways;  // per interface; missing: no gateway
  // IPv6 answers, when set: the default interface ("" for none) and gateways.
  std::optional<std::string> defaultInterface6;
  // Read only for IPv6 queries while defaultInterface6 is set, even to ""; otherwise IPv6 gateways
  // come from the table above.
  std::map<std::string, netip::Addr> gateways6;
  std::set<netip::Addr> onLink;
  std::map<netip::Prefix, std::vector<std::string>> holders;  // RouteInterfaces answers
  std::vector<sysdns::Server> skipped;                        // ApplyDNS leaves these out
  std::vector<std::shared_ptr<testtun::Device>> devices;      // every device opened
  // When set, OpenDevice opens the device with it instead (a real device).
  std::function<base::Result<std::shared_ptr<tun::Device>>(std::string_view name)> opener;

  // Leaves the log empty, so the next check sees only what was called since.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  base::Result<void> AddHostRoute(const netip::Prefix& dst, const netip::Addr& gw,
                                  std::string_view iface) override {
    return record(base::Sprintf("AddHostRoute %s %s %s", dst, gw, iface));
  }
  ifconfig::Outcomes AddRoutes(const base::Context& ctx,
                               std::span<const ifconfig::Route> routes) override {
    // Lines carry the singular name, so an entry in failing must say "AddRoute", not "AddRoutes".
    return rows(ctx, "AddRoute", routes);
  }
  sysdns::Applied ApplyDNS(std::string_view iface, const sysdns::Config& cfg) override {
    std::vector<std::string> servers;
    for (const auto& s : cfg.Servers) servers.push_back(s.String());
    auto r = record(base::Sprintf("ApplyDNS %s %v", iface, servers));
    // The skipped servers are reported even when the call fails; the error is added beside them.
    sysdns::Applied a{skipped, std::nullopt};
    if (!r) a.Err = r.error();
    return a;
  }
  base::Result<net::ControlFunc> Bind(std::string_view iface) override {
    auto r = record(base::Sprintf("Bind %s", iface));
    if (!r) return base::Fail(r.error());
    std::string name(iface);
    // Binding leaves two lines: "Bind eth0" now and "bound to eth0" each time the returned
    // function runs. The second does not go through record(), so it cannot be made to fail. The
    // function keeps a pointer to this object, which must outlive it, and its own copy of the
    // name, as iface is only a view.
    return net::ControlFunc([this, name](std::string_view, const netip::AddrPort&,
                                         net::RawSocket) -> base::Result<void> {
      calls.push_back("bound to " + name);
      return base::Ok();
    });
  }
  base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface) override {
    if (auto r = record(base::Sprintf("DefaultGateway %v %s", ipv6, iface)); !r) {
      return base::Fail(r.error());
    }
    const auto& table = ipv6 && defaultInterface6 ? gateways6 : gateways;
    auto it = table.find(std::string(iface));
    if (it == table.end()) return base::Fail(base::Error("ifconfig: no default route"));
    return it->second;
  }
  base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid) override {
    if (auto r = record(base::Sprintf("DefaultInterface %v %q", ipv6, avoid)); !r) {
      return base::Fail(r.error());
    }
    // Three cases: unset falls through to the shared answer, "" means there is no IPv6 default
    // route, and a name is returned as it is.
    if (ipv6 && defaultInterface6) {
      if (defaultInterface6->empty()) return base::Fail(base::Error("ifconfig: no default route"));
      return *defaultInterface6;
    }
    return defaultInterface;
  }
  base::Result<void> DeleteHostRoute(const netip::Prefix& dst, const netip::Addr& gw,
                                     std::string_view iface) override {
    return record(base::Sprintf("DeleteHostRoute %s %s %s", dst, gw, iface));
  }
  ifconfig::Outcomes DeleteRoutes(const base::Context& ctx,
                                  std::span<const ifconfig::Route> routes) override {
    return rows(ctx, "DeleteRoute", routes);
  }
  bool OnLink(std::string_view, const netip::Addr& addr) override { return onLink.count(addr); }
  base::Result<std::shared_ptr<tun::Device>> OpenDevice(
      std::string_view name, int queues, int mtu, std::span<const netip::Prefix> addrs) override {
    std::vector<netip::Prefix> list(addrs.begin(), addrs.end());
    if (auto r = record(base::Sprintf("OpenDevice %s %d %d %v", name, queues, mtu, list)); !r) {
      return base::Fail(r.error());
    }
    // Comes after record(), so failing applies to real devices too. A device from opener is not
    // added to devices.
    if (opener) return opener(name);
    devices.push_back(std::make_shared<testtun::Device>(std::string(name)));
    return std::shared_ptr<tun::Device>(devices.back());
  }
  ifconfig::Outcomes ReplaceRoutes(const base::Context& ctx, std::string_view iface,
                                   std::span<const netip::Prefix> ps) override {
    return batch(ctx, "ReplaceRoute", iface, ps);
  }
  base::Result<void> RevertDNS(std::string_view iface) override {
    return record(base::Sprintf("RevertDNS %s", iface));
  }
  base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
      std::span<const netip::Prefix> ps) override {
    std::vector<netip::Prefix> list(ps.begin(), ps.end());
    if (auto r = record(base::Sprintf("RouteInterfaces %v", list)); !r)
      return base::Fail(r.error());
    std::vector<std::vector<std::string>> out;
    // A prefix missing from holders gives an empty list, so the answer has one entry per prefix,
    // in the order asked.
    for (const auto& p : ps) out.push_back(holders[p]);
    return out;
  }

 private:
  // One line per route; once the context has ended the rest fail with its
  // error, unrecorded.
  ifconfig::Outcomes batch(const base::Context& ctx, std::string_view op, std::string_view iface,
                           std::span<const netip::Prefix> ps) {
    ifconfig::Outcomes out;
    for (const auto& p : ps) {
      if (ctx.Done()) {
        // An outcome is added even for a route that was not tried, so outcomes keep matching the
        // routes by position.
        out.push_back(ctx.Err());
        continue;
      }
      auto r = record(base::Sprintf("%s %s %s", op, iface, p));
      // An empty optional means success. A failure does not stop the loop: later routes are still
      // tried.
      out.push_back(r ? std::nullopt : std::optional(r.error()));
    }
    return out;
  }

  // The same for routes of their own interfaces: "AddRoute eth0 10.0.0.0/8
  // via 192.168.1.1", or without "via" when on-link.
  ifconfig::Outcomes rows(const base::Context& ctx, std::string_view op,
                          std::span<const ifconfig::Route> routes) {
    ifconfig::Outcomes out;
    for (const auto& r : routes) {
      if (ctx.Done()) {
        out.push_back(ctx.Err());
        continue;
      }
      std::string call = base::Sprintf("%s %s %s", op, r.Iface, r.Dst);
      if (r.Gateway.IsValid()) call += base::Sprintf(" via %s", r.Gateway);
      auto done = record(call);
      out.push_back(done ? std::nullopt : std::optional(done.error()));
    }
    return out;
  }

  base::Result<void> record(std::string call) {
    // Logged before the failure check, so failed calls show up in calls as well.
    calls.push_back(call);
    std::string op = call.substr(0, call.find(' '));
    if (failing.count(op) || failing.count(call)) return base::Fail(base::Error("boom"));
    return base::Ok();
  }
};

}  // namespace desktop
