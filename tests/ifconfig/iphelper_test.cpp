// The Windows routing-table operations over a routing table of the test's
// own: what they choose, what they write, and what their errors say.
#include "ifconfig/iphelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/fmt.h"
#include "base/oserror.h"
#include "support/addrs.h"

namespace ifconfig {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testaddrs::A;
using testaddrs::P;

// The number goes into the text, which the expected messages below end with, and also into an
// OSError detail, so a caller can tell 5010 or 1168 from other failures without reading the text.
base::Error code(int c) {
  return base::Error::WithDetail(base::Sprintf("system error %d", c), base::OSError{c});
}

// Interfaces "eth0" (index 2), "wifi" (3, down) and "office" (7); the LUID is
// the index times 100. Routes, interface rows and addresses are tables the
// test fills; creating and deleting change them, answering 5010 and 1168 as
// the system does. Every call is one line of `calls`.
class fakeHelper final : public ipHelper {
 public:
  struct nic {
    std::string name;
    std::uint32_t index;
    bool up;
  };
  std::vector<nic> nics = {{"eth0", 2, true}, {"wifi", 3, false}, {"office", 7, true}};
  std::vector<ipRoute> routes;
  // An interface without a row for a family makes Interface answer 1168. Leaving a row out is how
  // a test says that the interface lacks that family.
  std::map<std::pair<bool, std::uint64_t>, ipInterface> rows;  // (IPv6, LUID)
  std::map<std::uint64_t, std::vector<netip::Prefix>> addresses;
  std::map<std::string, int> failing;  // a call's line, or its first word → error code
  std::vector<std::string> calls;
  // It runs inside the call, before the tables are read or changed, so whatever it does happens
  // while that call is still under way.
  std::function<void(const std::string&)> onCall;  // after each call is recorded

  // Hands over the lines and leaves the list empty, so the next expectation sees only the calls
  // made after this one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  // Derives the LUID from the index, so index 2 gives 200 and agrees with Luid(). The loopback
  // flag is false; a test that needs it sets it afterwards.
  static ipRoute route(const char* dst, const char* hop, std::uint32_t index,
                       std::uint32_t metric) {
    return {index * 100u, index, P(dst), A(hop), metric, false};
  }

  base::Result<std::uint64_t> Luid(std::string_view alias) override {
    if (auto r = record(base::Sprintf("Luid %s", alias)); !r) return base::Fail(r.error());
    for (const nic& n : nics) {
      if (n.name == alias) return std::uint64_t{n.index} * 100;
    }
    // An unknown alias is error 87, the number that the messages for "nope" end with.
    return base::Fail(code(kErrorInvalidParameter));
  }
  // Keeps the order of the table, which matters where two routes tie on their metric. The family
  // is that of the destination, not of the next hop.
  base::Result<std::vector<ipRoute>> Routes(bool ipv6) override {
    if (auto r = record(ipv6 ? "Routes v6" : "Routes v4"); !r) return base::Fail(r.error());
    std::vector<ipRoute> out;
    for (const ipRoute& r : routes) {
      if (r.dst.Addr().Is6() == ipv6) out.push_back(r);
    }
    return out;
  }
  base::Result<void> CreateRoute(std::uint64_t luid, const netip::Prefix& dst,
                                 const netip::Addr& hop) override {
    if (auto r = record(base::Sprintf("CreateRoute %d %s %s", luid, dst, hop)); !r) return r;
    // Only the same LUID, destination and next hop together count as a duplicate. The same
    // destination through another gateway is a second route beside the first, as the host route
    // test needs.
    if (find(luid, dst, hop) != routes.end()) return base::Fail(code(kErrorObjectExists));
    routes.push_back({luid, std::uint32_t(luid / 100), dst, hop, 0, false});
    return base::Ok();
  }
  base::Result<void> DeleteRoute(std::uint64_t luid, const netip::Prefix& dst,
                                 const netip::Addr& hop) override {
    if (auto r = record(base::Sprintf("DeleteRoute %d %s %s", luid, dst, hop)); !r) return r;
    auto it = find(luid, dst, hop);
    if (it == routes.end()) return base::Fail(code(kErrorNotFound));
    routes.erase(it);
    return base::Ok();
  }
  base::Result<ipInterface> Interface(bool ipv6, std::uint64_t luid) override {
    if (auto r = record(base::Sprintf("Interface %s %d", ipv6 ? "v6" : "v4", luid)); !r) {
      return base::Fail(r.error());
    }
    auto it = rows.find({ipv6, luid});
    if (it == rows.end()) return base::Fail(code(kErrorNotFound));
    return it->second;
  }
  base::Result<void> SetInterface(bool ipv6, std::uint64_t luid, const ipInterface& row) override {
    // The row is recorded as it was passed in, before it is stored, so the line shows fields that
    // the operation changed on the way, such as the site prefix length.
    if (auto r = record(base::Sprintf("SetInterface %s %d mtu=%d metric=%d auto=%v site=%d",
                                      ipv6 ? "v6" : "v4", luid, row.mtu, row.metric,
                                      row.automaticMetric, row.sitePrefixLength));
        !r) {
      return r;
    }
    rows[{ipv6, luid}] = row;
    return base::Ok();
  }
  base::Result<std::vector<netip::Prefix>> Addresses(std::uint64_t luid) override {
    if (auto r = record(base::Sprintf("Addresses %d", luid)); !r) return base::Fail(r.error());
    // Indexing the map creates an empty list for a LUID not seen before, so an interface without
    // addresses gives an empty answer and not an error.
    return addresses[luid];
  }
  base::Result<void> CreateAddress(std::uint64_t luid, const netip::Prefix& addr) override {
    if (auto r = record(base::Sprintf("CreateAddress %d %s", luid, addr)); !r) return r;
    auto& list = addresses[luid];
    if (std::find(list.begin(), list.end(), addr) != list.end()) {
      return base::Fail(code(kErrorObjectExists));
    }
    list.push_back(addr);
    return base::Ok();
  }
  base::Result<void> DeleteAddress(std::uint64_t luid, const netip::Addr& addr) override {
    if (auto r = record(base::Sprintf("DeleteAddress %d %s", luid, addr)); !r) return r;
    auto& list = addresses[luid];
    // The prefix length plays no part in the match, because the call is given a bare address. The
    // first entry with that address goes.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const netip::Prefix& p) { return p.Addr() == addr; });
    if (it == list.end()) return base::Fail(code(kErrorNotFound));
    list.erase(it);
    return base::Ok();
  }
  std::optional<ipLink> Link(std::uint32_t index) override {
    // Writes its line directly and not through record(), since an optional has no room for an
    // error code. Entries in `failing` and the onCall hook therefore have no effect on Link.
    calls.push_back(base::Sprintf("Link %d", index));
    for (const nic& n : nics) {
      if (n.index == index) return ipLink{n.name, n.up};
    }
    return std::nullopt;
  }

 private:
  // The metric and index are left out of the comparison. Returns end() when nothing matches, which
  // creating takes as free to add and deleting as 1168.
  std::vector<ipRoute>::iterator find(std::uint64_t luid, const netip::Prefix& dst,
                                      const netip::Addr& hop) {
    return std::find_if(routes.begin(), routes.end(), [&](const ipRoute& r) {
      return r.luid == luid && r.dst == dst && r.nextHop == hop;
    });
  }
  base::Result<void> record(std::string call) {
    calls.push_back(call);
    if (onCall) onCall(call);
    // The whole line is looked up first, so a code for one exact call wins over a code for its
    // first word.
    for (const std::string& key : {call, call.substr(0, call.find(' '))}) {
      if (auto it = failing.find(key); it != failing.end()) return base::Fail(code(it->second));
    }
    return base::Ok();
  }
};

// Each test gets a fresh fixture, so the tables, injected failures and recorded calls of one test
// never reach another.
class IpHelperOps : public ::testing::Test {
 protected:
  // A row is MTU, metric, automatic metric and site prefix length. The 64 on eth0's IPv4 row lets
  // the MTU test see that value written back as 0. With no IPv6 row, wifi and office answer 1168
  // for that family.
  IpHelperOps() {
    // Interface metrics: eth0 25, wifi 5, office 1 (IPv4); eth0 has IPv6.
    h.rows[{false, 200}] = {1500, 25, true, 64};
    h.rows[{false, 300}] = {1500, 5, true, 0};
    h.rows[{false, 700}] = {65535, 1, true, 0};
    h.rows[{true, 200}] = {1500, 25, true, 0};
  }

  // The overloads turn success and failure alike into one string, so a table of cases can hold
  // either. A valid result holding an invalid address means a route without a gateway and reads
  // "on-link".
  std::string text(const base::Result<netip::Addr>& r) {
    return r ? (r->IsValid() ? r->String() : "on-link") : r.error().Message();
  }
  std::string text(const base::Result<std::string>& r) { return r ? *r : r.error().Message(); }
  std::string text(const base::Result<void>& r) { return r ? "ok" : r.error().Message(); }
  std::vector<std::string> text(const Outcomes& out) {
    std::vector<std::string> lines;
    // An outcome is the reverse of a Result: it holds something when the route failed, and is
    // empty when it went well.
    for (const auto& o : out) lines.push_back(o ? o->Message() : "ok");
    return lines;
  }

  fakeHelper h;
  // Built from h, and members are initialised in the order they are declared, so h has to stay
  // above it.
  helperOps ops{h};
};

TEST_F(IpHelperOps, DefaultGateway) {
  // For eth0 the IPv4 candidates have metrics 25, 5 and 5, which leaves 192.0.2.5. The metric 0
  // routes do not compete: one belongs to office, one is not a default route and one is IPv6.
  h.routes = {
      fakeHelper::route("0.0.0.0/0", "192.0.2.1", 2, 25),
      fakeHelper::route("0.0.0.0/0", "192.0.2.5", 2, 5),
      fakeHelper::route("0.0.0.0/0", "192.0.2.6", 2, 5),  // equal metric: the first wins
      fakeHelper::route("0.0.0.0/0", "198.51.100.1", 7, 0),
      fakeHelper::route("10.0.0.0/8", "192.0.2.9", 2, 0),
      fakeHelper::route("::/0", "fe80::1", 2, 0),
      fakeHelper::route("0.0.0.0/0", "0.0.0.0", 3, 0),
  };
  struct {
    bool v6;
    const char* iface;
    const char* want;
  } cases[] = {
      {false, "eth0", "192.0.2.5"},
      {true, "eth0", "fe80::1%eth0"},
      {false, "wifi", "on-link"},
      {true, "office", "ifconfig: default gateway on office: ifconfig: no default route"},
      {false, "nope", "ifconfig: default gateway on nope: system error 87"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(ops.DefaultGateway(c.v6, c.iface)), c.want) << c.iface;

  // A failed listing is reported as it is, without the "default gateway on eth0" in front that the
  // other failures carry.
  h.failing["Routes"] = 5;
  EXPECT_EQ(text(ops.DefaultGateway(false, "eth0")), "ifconfig: listing routes: system error 5");
}

TEST_F(IpHelperOps, DefaultInterfaceAddsTheInterfaceMetric) {
  auto loop = fakeHelper::route("0.0.0.0/0", "0.0.0.0", 1, 0);
  loop.loopback = true;
  h.routes = {
      loop,                                                 // never a candidate
      fakeHelper::route("0.0.0.0/0", "192.0.2.1", 2, 0),    // 0 + 25
      fakeHelper::route("0.0.0.0/0", "0.0.0.0", 3, 0),      // 0 + 5, but down
      fakeHelper::route("0.0.0.0/0", "0.0.0.0", 7, 10),     // 10 + 1
      fakeHelper::route("0.0.0.0/0", "203.0.113.1", 9, 0),  // no interface row
      fakeHelper::route("0.0.0.0/0", "192.0.2.1", 2, 4),    // 4 + 25
  };
  // The sums are eth0 25, wifi 5, office 11 and eth0 again 29. Wifi is lowest but down, so office
  // wins; with office excluded, eth0 at 25 is next.
  EXPECT_EQ(text(ops.DefaultInterface(false, "")), "office");
  EXPECT_EQ(text(ops.DefaultInterface(false, "office")), "eth0");
  // Drops the calls of the two lookups above, so that the list below belongs to the failing one
  // alone.
  h.take();
  h.nics[0].up = false;
  EXPECT_EQ(text(ops.DefaultInterface(false, "office")), "ifconfig: no default route");
  // All metrics are read first, in table order, and then the links are asked from the lowest sum
  // up: 5, 11, 25, 29. LUID 900 has no row, so index 9 is never asked for its link. Office is
  // asked although excluded, since the route carries an index and Link supplies the name.
  EXPECT_THAT(h.take(), ElementsAre("Routes v4", "Interface v4 200", "Interface v4 300",
                                    "Interface v4 700", "Interface v4 900", "Interface v4 200",
                                    "Link 3", "Link 7", "Link 2", "Link 2"));
  h.failing["Routes"] = 5;
  EXPECT_EQ(text(ops.DefaultInterface(true, "")), "ifconfig: listing routes: system error 5");
}

TEST_F(IpHelperOps, RouteInterfaces) {
  h.routes = {
      fakeHelper::route("0.0.0.0/0", "192.0.2.1", 2, 0),
      fakeHelper::route("0.0.0.0/0", "0.0.0.0", 7, 0),
      fakeHelper::route("0.0.0.0/0", "192.0.2.2", 2, 0),
      fakeHelper::route("0.0.0.0/0", "0.0.0.0", 9, 0),  // gone: no name
      fakeHelper::route("10.0.0.0/8", "0.0.0.0", 7, 0),
      fakeHelper::route("2001:db8::/32", "::", 7, 0),
  };
  auto got = ops.RouteInterfaces(
      std::vector{P("0.0.0.0/0"), P("10.1.0.0/8"), P("2001:db8::/32"), P("10.0.0.0/16")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(ElementsAre("eth0", "office"), ElementsAre("office"),
                                ElementsAre("office"), IsEmpty()));
  // The three IPv4 prefixes share a single listing.
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "Routes v4"), 1);

  h.take();
  // The prefixes are all checked before the system is asked anything, so one bad prefix fails the
  // whole request, even behind a good one.
  auto bad = ops.RouteInterfaces(std::vector{P("10.0.0.0/8"), P("::ffff:10.0.0.1/128")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "ifconfig: routes to ::ffff:10.0.0.1/128: prefix ::ffff:10.0.0.1/128: zones and "
            "IPv4-mapped addresses are not supported");
  EXPECT_THAT(h.take(), IsEmpty());
}

TEST_F(IpHelperOps, RoutesAreWrittenAndExistingOnesAreDone) {
  h.routes = {fakeHelper::route("10.1.0.0/16", "0.0.0.0", 7, 0)};
  const Route routes[] = {
      {P("10.1.0.0/16"), {}, "office"},  // exists already
      {P("10.2.3.4/16"), {}, "office"},  // masked
      {P("2001:db8::/32"), {}, "office"},
      {P("10.3.0.0/16"), {}, "nope"},
      {P("::ffff:10.5.0.0/112"), {}, "office"},
      {P("10.4.0.0/16"), {}, "office"},               // the system refuses it
      {P("203.0.113.0/24"), A("192.0.2.1"), "eth0"},  // via a gateway
  };
  // The key is the full line, so this one route fails and those around it are still written.
  h.failing["CreateRoute 700 10.4.0.0/16 0.0.0.0"] = 5;
  // There is one outcome per route, in the order given, and a failure does not stop the routes
  // after it.
  EXPECT_THAT(
      text(ops.WriteRoutes(base::Context::Background(), true, routes, false)),
      ElementsAre("ok", "ok", "ok", "ifconfig: add route 10.3.0.0/16 on nope: system error 87",
                  "ifconfig: add route on office: prefix ::ffff:10.5.0.0/112: zones and "
                  "IPv4-mapped addresses are not supported",
                  "ifconfig: add route 10.4.0.0/16 on office: system error 5", "ok"));
  // The LUID of office is looked up once and kept, even across the failed lookup of "nope". The
  // mapped prefix is refused without a call. Only the route via a gateway lists the table first,
  // to find routes it has to replace.
  EXPECT_THAT(h.take(), ElementsAre("Luid office", "CreateRoute 700 10.1.0.0/16 0.0.0.0",
                                    "CreateRoute 700 10.2.0.0/16 0.0.0.0",
                                    "CreateRoute 700 2001:db8::/32 ::", "Luid nope",
                                    "CreateRoute 700 10.4.0.0/16 0.0.0.0", "Luid eth0", "Routes v4",
                                    "CreateRoute 200 203.0.113.0/24 192.0.2.1"));

  // The second route was never in the table; the 1168 that deleting it brings counts as done.
  const Route gone[] = {{P("10.1.0.0/16"), {}, "office"}, {P("10.9.0.0/16"), {}, "office"}};
  EXPECT_THAT(text(ops.WriteRoutes(base::Context::Background(), false, gone, false)),
              ElementsAre("ok", "ok"));
  // Both routes are gone by now, but the injected 5 is answered before the table is searched, so
  // neither reaches the 1168 that would pass.
  h.failing["DeleteRoute"] = 5;
  EXPECT_THAT(text(ops.WriteRoutes(base::Context::Background(), false, gone, false)),
              ElementsAre("ifconfig: delete route 10.1.0.0/16 on office: system error 5",
                          "ifconfig: delete route 10.9.0.0/16 on office: system error 5"));
}

TEST_F(IpHelperOps, HostRouteReplacesOtherGateways) {
  h.routes = {
      fakeHelper::route("198.51.100.7/32", "192.0.2.1", 2, 0),  // via A: goes
      fakeHelper::route("198.51.100.7/32", "192.0.2.9", 7, 0),  // another interface: stays
      fakeHelper::route("198.51.100.8/32", "192.0.2.1", 2, 0),  // another address: stays
      fakeHelper::route("2001:db8::7/128", "fe80::1", 2, 0),
  };
  // The zone of fe80::1%eth0 is dropped before the call, so it equals the route already there:
  // nothing is deleted, and the 5010 from creating it counts as done. With the last argument of
  // WriteRoutes true, the /24 is refused, while the test above writes a /24 via a gateway with it
  // false.
  const Route add[] = {{P("198.51.100.7/32"), A("192.0.2.2"), "eth0"},
                       {P("2001:db8::7/128"), A("fe80::1%eth0"), "eth0"},
                       {P("198.51.100.0/24"), A("192.0.2.2"), "eth0"}};
  EXPECT_THAT(text(ops.WriteRoutes(base::Context::Background(), true, add, true)),
              ElementsAre("ok", "ok",
                          "ifconfig: add host route on eth0: prefix 198.51.100.0/24 is not a "
                          "single address"));
  // The old route is removed before the new one is created, and each family is listed when its
  // first route needs it.
  EXPECT_THAT(h.take(),
              ElementsAre("Luid eth0", "Routes v4", "DeleteRoute 200 198.51.100.7/32 192.0.2.1",
                          "CreateRoute 200 198.51.100.7/32 192.0.2.2", "Routes v6",
                          "CreateRoute 200 2001:db8::7/128 fe80::1"));
  EXPECT_EQ(h.routes.size(), 4u);  // one replaced, the IPv6 one there already

  // A failing removal of the old route is the new route's failure, unless
  // the old one was gone already.
  h.routes.push_back(fakeHelper::route("198.51.100.7/32", "192.0.2.3", 2, 0));
  h.failing["DeleteRoute"] = 5;
  EXPECT_THAT(text(ops.WriteRoutes(base::Context::Background(), true, std::span(add, 1), true)),
              ElementsAre("ifconfig: add host route 198.51.100.7/32 on eth0: system error 5"));
  // Both calls now meet a harmless error: 1168 for the old route and 5010 for the new one, which
  // the first write had already put there.
  h.failing["DeleteRoute"] = kErrorNotFound;
  EXPECT_THAT(text(ops.WriteRoutes(base::Context::Background(), true, std::span(add, 1), true)),
              ElementsAre("ok"));
  // The listing error is wrapped in the route's own message here, unlike in the default route
  // lookups, because each route reports its own outcome.
  h.failing["Routes"] = 5;
  EXPECT_THAT(text(ops.WriteRoutes(base::Context::Background(), true, std::span(add, 1), true)),
              ElementsAre("ifconfig: add host route 198.51.100.7/32 on eth0: listing routes: "
                          "system error 5"));
}

TEST_F(IpHelperOps, AnEndedContextFailsTheRoutesNotYetWritten) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const Route routes[] = {{P("10.1.0.0/16"), {}, "office"},
                          {P("10.2.0.0/16"), {}, "office"},
                          {P("198.51.100.7/32"), A("192.0.2.2"), "eth0"}};
  // The hook cancels while the first route is being created. That call still finishes and counts
  // as "ok"; the context is looked at again before the next route.
  h.onCall = [&, cancel = cancel](const std::string& call) {
    if (call.starts_with("CreateRoute 700 10.1.0.0/16")) cancel();
  };
  EXPECT_THAT(text(ops.WriteRoutes(ctx, true, routes, false)),
              ElementsAre("ok", "ifconfig: add route 10.2.0.0/16 on office: context canceled",
                          "ifconfig: add host route 198.51.100.7/32 on eth0: context canceled"));
  // The routes left over make no calls at all, not even the LUID lookup for eth0.
  EXPECT_THAT(h.take(), ElementsAre("Luid office", "CreateRoute 700 10.1.0.0/16 0.0.0.0"));
}

TEST_F(IpHelperOps, Addresses) {
  h.addresses[700] = {P("100.64.0.9/32"), P("fe80::5/64"), P("100.64.0.2/32")};
  const netip::Prefix want[] = {P("100.64.0.2/32"), P("fd00::2/128")};
  EXPECT_EQ(text(ops.SetAddrs("office", want)), "ok");
  EXPECT_THAT(h.take(), ElementsAre("Luid office", "Addresses 700", "DeleteAddress 700 100.64.0.9",
                                    "Luid office", "CreateAddress 700 100.64.0.2/32", "Luid office",
                                    "CreateAddress 700 fd00::2/128"));
  EXPECT_THAT(h.addresses[700], ElementsAre(P("fe80::5/64"), P("100.64.0.2/32"), P("fd00::2/128")));

  const netip::Prefix mapped[] = {P("::ffff:100.64.0.2/128")};
  EXPECT_EQ(text(ops.SetAddrs("office", mapped)),
            "ifconfig: set addresses on office: prefix ::ffff:100.64.0.2/128: zones and "
            "IPv4-mapped addresses are not supported");
  // As with SetAddrs, the prefix is checked before the interface is looked up, which the empty
  // call list below confirms.
  EXPECT_EQ(text(ops.AddAddr("office", mapped[0])),
            "ifconfig: add address on office: prefix ::ffff:100.64.0.2/128: zones and "
            "IPv4-mapped addresses are not supported");
  EXPECT_THAT(h.take(), IsEmpty());

  h.failing["CreateAddress"] = 5;
  EXPECT_EQ(text(ops.AddAddr("office", P("100.64.0.3/32"))),
            "ifconfig: add address 100.64.0.3/32 on office: system error 5");
  h.failing["DeleteAddress"] = 5;
  EXPECT_EQ(text(ops.SetAddrs("office", std::span(want, 1))),
            "ifconfig: delete address fd00::2/128 on office: system error 5");

  auto addrs = ops.Addrs("office");
  ASSERT_TRUE(addrs);
  // The failed add and the failed delete changed nothing, so the three addresses from before
  // remain, the link-local one among them.
  EXPECT_EQ(addrs->size(), 3u);
  EXPECT_EQ(ops.Addrs("nope").error().Message(), "ifconfig: addresses on nope: system error 87");
}

TEST_F(IpHelperOps, MTUAndMetricForBothFamilies) {
  EXPECT_EQ(text(ops.SetMTU("eth0", 1280)), "ok");
  EXPECT_EQ(text(ops.SetMTU("office", 1400)), "ok");  // no IPv6: passed over
  EXPECT_EQ(text(ops.SetMetric("eth0", 1)), "ok");
  // Each family's row is read, changed and written back, so the metric calls still carry mtu=1280.
  // Setting a metric also turns the automatic one off, while setting the MTU leaves it on. The
  // site prefix length is written as 0 though eth0's IPv4 row started with 64.
  EXPECT_THAT(
      h.take(),
      ElementsAre("Luid eth0", "Interface v4 200",
                  "SetInterface v4 200 mtu=1280 metric=25 auto=true site=0", "Interface v6 200",
                  "SetInterface v6 200 mtu=1280 metric=25 auto=true site=0", "Luid office",
                  "Interface v4 700", "SetInterface v4 700 mtu=1400 metric=1 auto=true site=0",
                  "Interface v6 700", "Luid eth0", "Interface v4 200",
                  "SetInterface v4 200 mtu=1280 metric=1 auto=false site=0", "Interface v6 200",
                  "SetInterface v6 200 mtu=1280 metric=1 auto=false site=0"));

  // A missing row is passed over for IPv6 only; the same 1168 for IPv4 is an error. Any other code
  // fails the operation in either family.
  struct {
    const char* failing;
    int code;
    const char* want;
  } cases[] = {
      {"Interface v4 200", kErrorNotFound, "ifconfig: set MTU on eth0: system error 1168"},
      {"Interface v6 200", 5, "ifconfig: set MTU on eth0: system error 5"},
      {"SetInterface", 5, "ifconfig: set MTU on eth0: system error 5"},
      {"Luid", 87, "ifconfig: set MTU on eth0: system error 87"},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so the failure of one case does not carry over into the next.
    h.failing = {{c.failing, c.code}};
    EXPECT_EQ(text(ops.SetMTU("eth0", 1280)), c.want) << c.failing;
  }
  h.failing = {{"SetInterface", 5}};
  EXPECT_EQ(text(ops.SetMetric("eth0", 1)), "ifconfig: set metric on eth0: system error 5");
}

}  // namespace
}  // namespace ifconfig
