/*
 * Drives a Host through a fake system layer that records its calls as lines of text, so the tests
 * can check what the host does to the system and in which order. A test sets gateways, route
 * holders or failures in the fake, calls methods such as Configure, Protect, Repair or Close, then
 * reads the calls with take() and the log with logged(). Reading with take() also empties the
 * record, so an expectation covers the calls since the previous take(), and a bare take() discards
 * those of the setup. Within a test the host keeps its device and routes from step to step, so the
 * steps cannot be reordered freely.
 */
#include "desktop/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/fake_sys.h"
#include "net/tcp.h"
#include "slog/recorder.h"
#include "support/addrs.h"
#include "support/rulesets.h"

namespace desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testaddrs::A;
using testaddrs::P;

sysdns::Server plain(const char* addr) {
  sysdns::Server s;
  s.Addr = A(addr);
  return s;
}

// The resolver is left without servers, so no ApplyDNS call is expected unless a test fills them
// in. The MTU is the 1280 seen in the OpenDevice lines.
engine::Settings settings(std::vector<netip::Prefix> addrs, std::vector<netip::Prefix> routes) {
  engine::Settings s;
  s.Addresses = std::move(addrs);
  s.Routes = std::move(routes);
  s.MTU = 1280;
  return s;
}

class HostTest : public ::testing::Test {
 protected:
  HostTest() : sys(std::make_shared<fakeSys>()), host(sys) {
    host.Name = "office";
    host.Logger = slog::Logger(rec);
    // The fake names eth0 as its default interface, so this is the gateway Protect finds. An
    // interface with no entry here, such as wlan0, gives the error "ifconfig: no default route".
    sys->gateways["eth0"] = A("192.168.1.1");
  }

  // For calls that must succeed; tests of failures call host.Configure themselves to inspect the
  // error. The message is streamed when the expectation fails, so error() is not reached on
  // success. Returning the pointer lets a test tell a kept device from a new one.
  std::shared_ptr<tun::Device> configure(const engine::Settings& s) {
    auto dev = host.Configure(ctx, s);
    EXPECT_TRUE(dev) << dev.error().Message();
    return dev ? *dev : nullptr;
  }
  // Folds both outcomes into one string, so a single comparison checks the interface or, after
  // "error: ", the message.
  std::string protect(const char* server) {
    auto p = host.Protect(ctx, A(server));
    if (!p) return "error: " + p.error().Message();
    return p->Interface;
  }
  std::vector<std::string> logged(std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& r : rec->Find(msg)) {
      std::string line;
      for (const auto& a : r.attrs) line += (line.empty() ? "" : " ") + a.String();
      out.push_back(line);
    }
    return out;
  }

  base::Context ctx;
  std::shared_ptr<slog::Recorder> rec = std::make_shared<slog::Recorder>();
  // Members are initialised in the order they are declared, so sys must stay above host, which is
  // built from it.
  std::shared_ptr<fakeSys> sys;
  Host host;
};

TEST_F(HostTest, ConfigureKeepsChangesAndReplacesTheDevice) {
  auto s = settings({P("100.64.0.2/32")}, {P("10.1.0.0/16"), P("10.2.0.0/16")});
  s.Resolver.Servers = {plain("10.1.0.53")};
  s.Resolver.Domains = {""};
  auto dev = configure(s);
  EXPECT_EQ(dev->Name(), "office");
  EXPECT_THAT(sys->take(),
              ElementsAre("OpenDevice office 1 1280 [100.64.0.2/32]", "AddRoute office 10.1.0.0/16",
                          "AddRoute office 10.2.0.0/16", "ApplyDNS office [dns://10.1.0.53]"));

  EXPECT_EQ(configure(s), dev);  // nothing changed
  EXPECT_THAT(sys->take(), IsEmpty());

  s.Routes = {P("10.2.0.0/16")};
  EXPECT_EQ(configure(s), dev);
  EXPECT_THAT(sys->take(), ElementsAre("DeleteRoute office 10.1.0.0/16"));

  s.Addresses = {P("100.64.0.3/32")};
  auto second = configure(s);
  EXPECT_NE(second, dev);
  // The host closes the device it replaces, exactly once, even though the test still holds a
  // pointer to it.
  EXPECT_EQ(sys->devices[0]->closes, 1);
  EXPECT_THAT(sys->take(),
              ElementsAre("RevertDNS office", "OpenDevice office 1 1280 [100.64.0.3/32]",
                          "AddRoute office 10.2.0.0/16", "ApplyDNS office [dns://10.1.0.53]"));
}

TEST_F(HostTest, ConfigureFailures) {
  // With no name set, the device is called vesperlin, as the AddRoute lines below show.
  host.Name = "";
  // An entry can be the bare name of a call or, as further down, a call with its arguments, which
  // lets other calls of that name succeed.
  sys->failing = {"OpenDevice"};
  auto open = host.Configure(ctx, settings({P("100.64.0.2/32")}, {}));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "boom");

  sys->failing = {"AddRoute vesperlin 10.2.0.0/16"};
  auto s = settings({P("100.64.0.2/32")}, {P("10.1.0.0/16"), P("10.2.0.0/16")});
  auto add = host.Configure(ctx, s);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Message(), "adding route 10.2.0.0/16: boom");
  sys->take();

  // The route added before the failure stays recorded; only the missing one
  // is tried again.
  sys->failing = {"DeleteRoute"};
  // The failing DeleteRoute plays no part yet, because s still wants both routes. It counts once
  // the list is emptied below.
  EXPECT_TRUE(host.Configure(ctx, s));
  EXPECT_THAT(sys->take(), ElementsAre("AddRoute vesperlin 10.2.0.0/16"));
  s.Routes = {};
  auto del = host.Configure(ctx, s);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "deleting route 10.1.0.0/16: boom");

  // A tunnel being stopped changes no more routes; what was not done stays
  // to do.
  sys->failing = {};
  sys->take();
  auto [stopping, stop] = base::WithCancel(ctx);
  stop();
  s.Routes = {P("10.3.0.0/16")};
  // The cancelled context is noticed before the system is asked, so the error names the route but
  // no AddRoute is recorded.
  auto cut = host.Configure(stopping, s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "adding route 10.3.0.0/16: context canceled");
  EXPECT_THAT(sys->take(), IsEmpty());
  // The same settings with a live context finish the work. Additions come before deletions, so the
  // new route is in place before the old ones go.
  EXPECT_TRUE(host.Configure(ctx, s));
  EXPECT_THAT(sys->take(),
              ElementsAre("AddRoute vesperlin 10.3.0.0/16", "DeleteRoute vesperlin 10.1.0.0/16",
                          "DeleteRoute vesperlin 10.2.0.0/16"));
}

TEST_F(HostTest, ConfigureManyRoutes) {
  auto s = settings({P("100.64.0.2/32")}, {});
  for (int i = 0; i < 3000; i++) {
    s.Routes.emplace_back(
        netip::Addr::From4({10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}), 32);
  }
  configure(s);
  EXPECT_EQ(sys->take().size(), 1 + 3000u);  // the device and the routes

  // This has to be a copy: a reference to front() would not survive the erase below.
  const netip::Prefix first = s.Routes.front();
  s.Routes.erase(s.Routes.begin());
  // Erasing the first entry shifts the other 2999 by one place, yet one deletion is expected:
  // routes are matched by value, not by position. Adding the route back at the end of the list is
  // likewise one call.
  configure(s);
  EXPECT_THAT(sys->take(), ElementsAre("DeleteRoute office 10.0.0.0/32"));
  s.Routes.push_back(first);
  configure(s);
  EXPECT_THAT(sys->take(), ElementsAre("AddRoute office 10.0.0.0/32"));
}

TEST_F(HostTest, ProtectBindsAndRoutesTheServer) {
  // With the default route going into the tunnel, the traffic to the server would go there too.
  // Binding and a host route keep it on the physical interface.
  configure(settings({P("100.64.0.2/32")}, {P("0.0.0.0/0")}));
  sys->take();

  // The steps build on each other: find the default interface other than the tunnel's device, bind
  // to it, ask for its gateway, then route the server's address through that. The first argument,
  // false here, tells whether IPv6 is meant.
  EXPECT_EQ(protect("203.0.113.7"), "eth0");
  EXPECT_THAT(sys->take(), ElementsAre("DefaultInterface false \"office\"", "Bind eth0",
                                       "DefaultGateway false eth0",
                                       "AddHostRoute 203.0.113.7/32 192.168.1.1 eth0"));

  // Same server, gateway and interface: the route stays as it is.
  EXPECT_EQ(protect("203.0.113.7"), "eth0");
  EXPECT_THAT(sys->take(), ElementsAre("DefaultInterface false \"office\"", "Bind eth0",
                                       "DefaultGateway false eth0"));

  // The gateway changed: the old route goes, the new one comes.
  sys->gateways["eth0"] = A("192.168.1.254");
  protect("203.0.113.7");
  EXPECT_THAT(sys->take(), ElementsAre("DefaultInterface false \"office\"", "Bind eth0",
                                       "DefaultGateway false eth0",
                                       "DeleteHostRoute 203.0.113.7/32 192.168.1.1 eth0",
                                       "AddHostRoute 203.0.113.7/32 192.168.1.254 eth0"));

  // A server on the local subnet needs no route; the earlier one goes.
  sys->onLink = {A("192.168.1.77")};
  protect("192.168.1.77");
  EXPECT_THAT(sys->take(), ElementsAre("DefaultInterface false \"office\"", "Bind eth0",
                                       "DeleteHostRoute 203.0.113.7/32 192.168.1.254 eth0"));

  // IPv6: the family is asked for, the zone is dropped.
  sys->gateways["eth0"] = A("fe80::1%eth0");
  // An IPv6 server turns the flag to true and gets a /128 route. Nothing is deleted first, since
  // the on-link server before it left no route.
  protect("2001:db8::7");
  EXPECT_THAT(sys->take(), ElementsAre("DefaultInterface true \"office\"", "Bind eth0",
                                       "DefaultGateway true eth0",
                                       "AddHostRoute 2001:db8::7/128 fe80::1%eth0 eth0"));
}

TEST_F(HostTest, ProtectWithoutARoute) {
  // A configured interface is used as it stands, so no DefaultInterface call appears below.
  host.Interface = "wlan0";
  EXPECT_EQ(protect("203.0.113.7"), "wlan0");
  EXPECT_THAT(sys->take(), ElementsAre("Bind wlan0", "DefaultGateway false wlan0"));
  EXPECT_THAT(logged("no gateway for the route to the server; relying on the binding alone"),
              ElementsAre("interface=wlan0 error=ifconfig: no default route"));

  sys->gateways["wlan0"] = A("10.0.0.1");
  sys->failing = {"AddHostRoute"};
  // Neither a missing gateway nor a failed host route makes Protect fail: it logs the problem and
  // returns the interface it has bound to.
  EXPECT_EQ(protect("203.0.113.7"), "wlan0");
  EXPECT_THAT(logged("adding the route to the server; relying on the binding alone"),
              ElementsAre("route=203.0.113.7/32 gateway=10.0.0.1 error=boom"));
  // Not recorded as installed, so the next Protect tries again and Close has
  // nothing to remove.
  sys->failing = {};
  sys->take();
  protect("203.0.113.7");
  EXPECT_EQ(sys->take().back(), "AddHostRoute 203.0.113.7/32 10.0.0.1 wlan0");

  // A failed binding does fail Protect, since the steps above fall back on it.
  sys->failing = {"Bind"};
  EXPECT_EQ(protect("203.0.113.7"), "error: boom");
  sys->failing = {"DefaultInterface"};
  // Without a configured interface the default one has to be looked up, which brings the failing
  // DefaultInterface into play.
  host.Interface = "";
  EXPECT_EQ(protect("203.0.113.7"), "error: boom");
}

TEST_F(HostTest, ProtectRefusesTheTunnelsOwnDevice) {
  host.Interface = "office";
  EXPECT_EQ(protect("203.0.113.7"), "office");  // no device yet: a name like any other
  configure(settings({P("100.64.0.2/32")}, {}));
  auto p = host.Protect(ctx, A("203.0.113.7"));
  ASSERT_FALSE(p);
  // Is() matches the kind of error, while the message adds which check refused the server.
  EXPECT_TRUE(p.error().Is(engine::kOnlyThroughTunnel));
  EXPECT_EQ(p.error().Message(),
            "the server is only reachable through the tunnel itself: the interface to bind to is "
            "the TUN device");
}

// Direct connections leave by the physical interface, bound to it, and
// never by the tunnel's own device.
TEST_F(HostTest, DirectDialBindsToThePhysicalInterface) {
  // The dial makes a real connection, so something has to listen. Port 0 lets the system pick a
  // free port, which Addr() then reports.
  auto listener = net::TCPListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  // The name passed in is the tunnel's device, which the search for the default interface leaves
  // out. No device has been configured here.
  direct::Dial dial = host.DirectDial("office");
  auto c = dial(ctx, "tcp", (*listener)->Addr().String());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_THAT(sys->take(),
              ElementsAre("DefaultInterface false \"office\"", "Bind eth0", "bound to eth0"));

  // The family of an echo's bare address picks the default route.
  sys->failing = {"Bind"};
  auto icmp = dial(ctx, "ip6:ipv6-icmp", "2001:db8::1");
  ASSERT_FALSE(icmp);
  EXPECT_EQ(icmp.error().Message(), "boom");
  EXPECT_THAT(sys->take(), ElementsAre("DefaultInterface true \"office\"", "Bind eth0"));

  // A UDP address needs a port. Without one the dial fails before the system layer is asked for
  // anything.
  auto bad = dial(ctx, "udp", "2001:db8::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(sys->take().empty());

  // DirectDial compares with the name it was given, so it refuses even though no device is open,
  // where Protect would accept. The check comes before the binding: Bind is still set to fail, yet
  // another error is returned.
  host.Interface = "office";
  auto own = host.DirectDial("office")(ctx, "udp", "192.0.2.1:53");
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(engine::kOnlyThroughTunnel));
}

TEST_F(HostTest, RepairPutsBackWhatOthersTook) {
  configure(settings({P("100.64.0.2/32")}, {P("10.1.0.0/16"), P("10.2.0.0/16"), P("10.3.0.0/16")}));
  protect("203.0.113.7");
  // The holders are the interfaces the fake reports for each prefix. They cover four cases: still
  // ours, taken by another tunnel, taken by a plain interface, and gone altogether.
  sys->holders[P("10.1.0.0/16")] = {"office"};
  sys->holders[P("10.2.0.0/16")] = {"eth0", "home"};  // another tunnel holds it now
  sys->holders[P("10.3.0.0/16")] = {"eth0"};
  sys->holders[P("203.0.113.7/32")] = {};
  sys->take();

  // One reading of the table answers for every route.
  std::vector<std::string> others = {"home"};
  host.Repair(ctx, others);
  EXPECT_THAT(sys->take(),
              ElementsAre("RouteInterfaces [10.1.0.0/16 10.2.0.0/16 10.3.0.0/16 203.0.113.7/32]",
                          "ReplaceRoute office 10.3.0.0/16",
                          "AddHostRoute 203.0.113.7/32 192.168.1.1 eth0"));
  EXPECT_THAT(logged("route put back"),
              ElementsAre("route=10.3.0.0/16 device=office was_through=[eth0]"));
  EXPECT_THAT(logged("route to the server put back"),
              ElementsAre("route=203.0.113.7/32 gateway=192.168.1.1 interface=eth0"));

  // The server's route is back where it belongs: nothing to do for it.
  sys->holders[P("203.0.113.7/32")] = {"eth0"};
  sys->failing = {"ReplaceRoute"};
  host.Repair(ctx, {});
  EXPECT_THAT(logged("putting back a route"),
              ElementsAre("route=10.2.0.0/16 error=boom", "route=10.3.0.0/16 error=boom"));
  EXPECT_EQ(sys->take().back(), "ReplaceRoute office 10.3.0.0/16");

  // A failed check ends the repair.
  sys->failing = {"RouteInterfaces"};
  host.Repair(ctx, {});
  EXPECT_THAT(sys->take(),
              ElementsAre("RouteInterfaces [10.1.0.0/16 10.2.0.0/16 10.3.0.0/16 203.0.113.7/32]"));
  EXPECT_THAT(logged("checking the routes"), ElementsAre("error=boom"));

  // Once the tunnel is stopping, the routes not yet put back stay out.
  sys->failing = {};
  auto [stopping, stop] = base::WithCancel(ctx);
  stop();
  // The log still holds the two "boom" lines of the earlier repair, so the expected list starts
  // with them.
  host.Repair(stopping, {});
  EXPECT_THAT(logged("putting back a route"),
              ElementsAre("route=10.2.0.0/16 error=boom", "route=10.3.0.0/16 error=boom",
                          "route=10.2.0.0/16 error=context canceled",
                          "route=10.3.0.0/16 error=context canceled"));
}

TEST_F(HostTest, CloseTakesEverythingBack) {
  protect("203.0.113.7");
  sys->take();
  EXPECT_TRUE(host.Close());  // no device: only the server's route
  EXPECT_THAT(sys->take(), ElementsAre("DeleteHostRoute 203.0.113.7/32 192.168.1.1 eth0"));

  auto s = settings({P("100.64.0.2/32")}, {P("10.1.0.0/16")});
  s.Resolver.Servers = {plain("10.1.0.53")};
  s.Resolver.Domains = {"corp.example"};
  configure(s);
  protect("203.0.113.7");
  // Two steps of the closing fail at once, to show that Close goes through all of them and which
  // error it returns.
  sys->devices[0]->closeError = base::Error("device busy");
  sys->failing = {"DeleteHostRoute"};
  sys->take();
  auto r = host.Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device busy");
  EXPECT_THAT(sys->take(),
              ElementsAre("DeleteHostRoute 203.0.113.7/32 192.168.1.1 eth0", "RevertDNS office"));
  EXPECT_THAT(logged("removing the route to the server"),
              ElementsAre("route=203.0.113.7/32 error=boom"));
  EXPECT_EQ(sys->devices[0]->closes, 1);

  // Close forgets its state even when a step failed: DeleteHostRoute is still set to fail, but it
  // is not called again.
  EXPECT_TRUE(host.Close());  // nothing left
  EXPECT_THAT(sys->take(), IsEmpty());
}

TEST_F(HostTest, NativeRulesViaThePhysicalGateway) {
  const netip::Addr servers[] = {A("203.0.113.7")};
  // The last rule sends everything else to the proxy, so the direct networks are the exceptions
  // and become routes through the physical gateway.
  const auto set = testrules::Set("10.0.0.0/8, direct\n2001:db8::/32, direct\nall, proxy\n");
  sys->defaultInterface6 = "";  // no IPv6 way out: the IPv6 exception is not routed
  ASSERT_TRUE(host.ApplyRules("office", set, servers));
  EXPECT_THAT(
      sys->take(),
      ElementsAre("DefaultInterface false \"office\"", "DefaultGateway false eth0",
                  "DefaultInterface true \"office\"", "AddRoute eth0 10.0.0.0/8 via 192.168.1.1"));
  // The interfaces and the gateway are looked up on each apply, even when no route changes; that
  // is how a new gateway gets noticed.
  ASSERT_TRUE(host.ApplyRules("office", set, servers));  // nothing changed
  EXPECT_THAT(sys->take(),
              ElementsAre("DefaultInterface false \"office\"", "DefaultGateway false eth0",
                          "DefaultInterface true \"office\""));

  // The host holds no device and no server route, so its own repair has
  // nothing to check; the rules still follow the new gateway and the new
  // IPv6 way out.
  sys->gateways["eth0"] = A("192.168.1.254");
  sys->defaultInterface6 = "wlan0";
  sys->gateways6["wlan0"] = A("fe80::1%wlan0");
  // The route still sits on eth0, so it is the changed gateway and not a lost route that makes the
  // repair act.
  sys->holders[P("10.0.0.0/8")] = {"eth0"};
  host.Repair(ctx, {});
  EXPECT_THAT(
      sys->take(),
      ElementsAre("RouteInterfaces [10.0.0.0/8]", "DefaultInterface false \"office\"",
                  "DefaultGateway false eth0", "DefaultInterface true \"office\"",
                  "DefaultGateway true wlan0", "DeleteRoute eth0 10.0.0.0/8 via 192.168.1.1",
                  "AddRoute eth0 10.0.0.0/8 via 192.168.1.254",
                  "AddRoute wlan0 2001:db8::/32 via fe80::1%wlan0"));

  // A failing repair is logged; what could not be added is tried again at
  // the next one.
  sys->holders[P("2001:db8::/32")] = {"wlan0"};
  sys->failing = {"AddRoute"};
  sys->gateways["eth0"] = A("192.168.1.1");
  host.Repair(ctx, {});
  EXPECT_THAT(logged("rules: applying them again"), ElementsAre("error=boom"));
  sys->failing = {};
  sys->take();

  // A route another program deleted comes back with the next repair.
  sys->holders[P("2001:db8::/32")] = {"eth0"};
  host.Repair(ctx, {});
  EXPECT_THAT(sys->take(),
              ElementsAre("RouteInterfaces [2001:db8::/32]", "DefaultInterface false \"office\"",
                          "DefaultGateway false eth0", "DefaultInterface true \"office\"",
                          "DefaultGateway true wlan0", "AddRoute eth0 10.0.0.0/8 via 192.168.1.1",
                          "AddRoute wlan0 2001:db8::/32 via fe80::1%wlan0"));

  host.ClearRules("office");
  EXPECT_THAT(sys->take(), ElementsAre("DeleteRoute eth0 10.0.0.0/8 via 192.168.1.1",
                                       "DeleteRoute wlan0 2001:db8::/32 via fe80::1%wlan0"));
  host.Repair(ctx, {});  // nothing recorded: nothing done
  EXPECT_THAT(sys->take(), IsEmpty());
}

TEST_F(HostTest, NativeRulesIntoTheDevice) {
  const netip::Addr servers[] = {A("203.0.113.7")};
  configure(settings({P("100.64.0.2/32")}, {}));
  const std::string dev = sys->devices[0]->Name();
  // Here the default is direct and the proxy networks are the exceptions. Their routes go into the
  // device and carry no gateway.
  ASSERT_TRUE(host.ApplyRules(
      dev, testrules::Set("10.0.0.0/8, proxy\nfd00::/8, proxy\nall, direct\n"), servers));
  EXPECT_THAT(sys->take(),
              testing::IsSupersetOf({"AddRoute office 10.0.0.0/8", "AddRoute office fd00::/8"}));

  // A failed addition is reported and the rules last applied stay recorded.
  sys->failing = {"AddRoute office 10.1.0.0/16"};
  auto r = host.ApplyRules(dev, testrules::Set("10.1.0.0/16, proxy\nall, direct\n"), servers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
  sys->failing = {};
  ASSERT_TRUE(host.ApplyRules(dev, testrules::Set("10.1.0.0/16, proxy\nall, direct\n"), servers));
  EXPECT_THAT(sys->take(), testing::Contains("AddRoute office 10.1.0.0/16"));

  // A new device (other addresses) loses the routes through the old one:
  // they are forgotten, and the next apply installs them all again.
  configure(settings({P("100.64.0.3/32")}, {}));
  EXPECT_THAT(sys->take(), ElementsAre("DeleteRoute office 10.1.0.0/16",
                                       "OpenDevice office 1 1280 [100.64.0.3/32]"));
  ASSERT_TRUE(host.ApplyRules(dev, testrules::Set("10.1.0.0/16, proxy\nall, direct\n"), servers));
  EXPECT_THAT(sys->take(), testing::Contains("AddRoute office 10.1.0.0/16"));

  // Close takes them back.
  EXPECT_TRUE(host.Close());
  EXPECT_THAT(sys->take(), ElementsAre("DeleteRoute office 10.1.0.0/16"));
  EXPECT_TRUE(host.Close());
  EXPECT_THAT(sys->take(), IsEmpty());
}

TEST_F(HostTest, DNS) {
  auto s = settings({P("100.64.0.2/32")}, {});
  sysdns::Server tls = plain("10.1.0.54");
  tls.Proto = sysdns::Proto::kTLS;
  tls.Name = "dns.example";
  s.Resolver.Servers = {plain("10.1.0.53"), tls};
  s.Resolver.Domains = {"corp.example", "lab.example"};
  // The fake reports these servers as unusable when it applies the DNS. The host still hands over
  // the full list, and leaves the skipped ones out of its "DNS applied" line.
  sys->skipped = {tls};
  configure(s);
  EXPECT_THAT(logged("DNS server skipped: this system cannot use it from here"),
              ElementsAre("server=tls://dns.example@10.1.0.54"));
  EXPECT_THAT(
      logged("DNS applied"),
      ElementsAre("device=office servers=[dns://10.1.0.53] domains=[corp.example lab.example]"));

  // Only skipped servers: nothing applied, nothing to take back.
  rec->Clear();
  s.Resolver.Servers = {tls};
  s.Resolver.Domains = {""};
  sys->take();
  configure(s);
  EXPECT_THAT(sys->take(),
              ElementsAre("RevertDNS office", "ApplyDNS office [tls://dns.example@10.1.0.54]"));
  EXPECT_THAT(logged("DNS applied"), IsEmpty());

  // A failure is logged once; the same configuration is not tried again.
  s.Resolver.Servers = {plain("10.1.0.53")};
  sys->skipped = {};
  sys->failing = {"ApplyDNS"};
  configure(s);
  configure(s);
  EXPECT_THAT(sys->take(), ElementsAre("ApplyDNS office [dns://10.1.0.53]"));
  EXPECT_THAT(logged("applying the DNS"), ElementsAre("device=office error=boom"));

  sys->failing = {};
  // The search list is part of what is compared, so changing it is enough to have the DNS tried
  // again after the failure.
  s.Resolver.Search = {"corp.example"};
  configure(s);
  EXPECT_THAT(logged("DNS applied"),
              ElementsAre("device=office servers=[dns://10.1.0.53] domains=all"));
  EXPECT_TRUE(host.Close());
  // The first call comes from the configure() above, the second from Close, which now has an
  // applied DNS to take back.
  EXPECT_THAT(sys->take(), ElementsAre("ApplyDNS office [dns://10.1.0.53]", "RevertDNS office"));

  // A configuration without servers is recorded but never applied.
  configure(settings({P("100.64.0.2/32")}, {}));
  EXPECT_THAT(sys->take(), ElementsAre("OpenDevice office 1 1280 [100.64.0.2/32]"));
}

TEST(OnLink, Subnets) {
  const std::vector<netip::Prefix> addrs = {P("192.168.1.5/24"), P("10.9.9.9/32"), P("fe80::5/64"),
                                            P("2001:db8::5/128")};
  struct {
    const char* addr;
    bool want;
  } cases[] = {
      {"192.168.1.77", true}, {"::ffff:192.168.1.77", true}, {"192.168.2.1", false},
      {"10.9.9.9", false},    {"fe80::9%eth0", true},        {"2001:db8::5", false},
      {"2001:db8::6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(onLink(addrs, A(c.addr)), c.want) << c.addr;
}

}  // namespace
}  // namespace desktop
