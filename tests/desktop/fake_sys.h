// A sys that records every call as one line of text and answers from
// tables a test fills in.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "desktop/sys.h"
#include "net/conn.h"

namespace desktop {

class fakeDevice final : public tun::Device {
 public:
  explicit fakeDevice(std::string name) : name_(std::move(name)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return base::Fail(net::kClosed);
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }
  std::string Name() override { return name_; }
  base::Result<void> Close() override {
    ++closes;
    if (closeErr) return base::Fail(*closeErr);
    return base::Ok();
  }

  int closes = 0;
  std::optional<base::Error> closeErr;

 private:
  std::string name_;
};

class fakeSys final : public sys {
 public:
  // Calls, one line each: "AddRoute vl0 10.0.0.0/8".
  std::vector<std::string> calls;
  // Operations (by name, or "name argument") that fail with "boom".
  std::set<std::string> failing;
  std::string defaultInterface = "eth0";
  std::map<std::string, netip::Addr> gateways;  // per interface; missing: no gateway
  std::set<netip::Addr> onLink;
  std::map<netip::Prefix, std::vector<std::string>> holders;  // RouteInterfaces answers
  std::vector<sysdns::Server> skipped;                        // ApplyDNS leaves these out
  std::vector<std::shared_ptr<fakeDevice>> devices;           // every device opened

  std::vector<std::string> take() { return std::exchange(calls, {}); }

  base::Result<void> AddHostRoute(const netip::Prefix& dst, const netip::Addr& gw,
                                  std::string_view iface) override {
    return record(base::Sprintf("AddHostRoute %s %s %s", dst, gw, iface));
  }
  base::Result<void> AddRoute(std::string_view iface, const netip::Prefix& p) override {
    return record(base::Sprintf("AddRoute %s %s", iface, p));
  }
  sysdns::Applied ApplyDNS(std::string_view iface, const sysdns::Config& cfg) override {
    std::vector<std::string> servers;
    for (const auto& s : cfg.Servers) servers.push_back(s.String());
    auto r = record(base::Sprintf("ApplyDNS %s %v", iface, servers));
    sysdns::Applied a{skipped, std::nullopt};
    if (!r) a.Err = r.error();
    return a;
  }
  base::Result<net::ControlFunc> Bind(std::string_view iface) override {
    auto r = record(base::Sprintf("Bind %s", iface));
    if (!r) return base::Fail(r.error());
    std::string name(iface);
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
    auto it = gateways.find(std::string(iface));
    if (it == gateways.end()) return base::Fail(base::Error("ifconfig: no default route"));
    return it->second;
  }
  base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid) override {
    if (auto r = record(base::Sprintf("DefaultInterface %v %q", ipv6, avoid)); !r) {
      return base::Fail(r.error());
    }
    return defaultInterface;
  }
  base::Result<void> DeleteHostRoute(const netip::Prefix& dst, const netip::Addr& gw,
                                     std::string_view iface) override {
    return record(base::Sprintf("DeleteHostRoute %s %s %s", dst, gw, iface));
  }
  base::Result<void> DeleteRoute(std::string_view iface, const netip::Prefix& p) override {
    return record(base::Sprintf("DeleteRoute %s %s", iface, p));
  }
  bool OnLink(std::string_view, const netip::Addr& addr) override { return onLink.count(addr); }
  base::Result<std::shared_ptr<tun::Device>> OpenDevice(
      std::string_view name, int queues, int mtu, std::span<const netip::Prefix> addrs) override {
    std::vector<netip::Prefix> list(addrs.begin(), addrs.end());
    if (auto r = record(base::Sprintf("OpenDevice %s %d %d %v", name, queues, mtu, list)); !r) {
      return base::Fail(r.error());
    }
    devices.push_back(std::make_shared<fakeDevice>(std::string(name)));
    return std::shared_ptr<tun::Device>(devices.back());
  }
  base::Result<void> ReplaceRoute(std::string_view iface, const netip::Prefix& p) override {
    return record(base::Sprintf("ReplaceRoute %s %s", iface, p));
  }
  base::Result<void> RevertDNS(std::string_view iface) override {
    return record(base::Sprintf("RevertDNS %s", iface));
  }
  base::Result<std::vector<std::string>> RouteInterfaces(const netip::Prefix& p) override {
    if (auto r = record(base::Sprintf("RouteInterfaces %s", p)); !r) return base::Fail(r.error());
    return holders[p];
  }

 private:
  base::Result<void> record(std::string call) {
    calls.push_back(call);
    std::string op = call.substr(0, call.find(' '));
    if (failing.count(op) || failing.count(call)) return base::Fail(base::Error("boom"));
    return base::Ok();
  }
};

}  // namespace desktop
