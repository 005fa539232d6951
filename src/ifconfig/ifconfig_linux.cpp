// The routing table and interfaces through rtnetlink. Routes are read from
// and written to the main table, the one the system's lookups use.
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "base/fmt.h"
#include "ifconfig/ifconfig.h"
#include "ifconfig/netlink_linux.h"
#include "ifconfig/table.h"
#include "net/socket.h"

namespace ifconfig {
namespace {

namespace nl = netlink;

// Tunnel routes must win over the physical interface's routes for the same
// prefix. IPv4 routes take the lowest metric, 0, and a new route goes in
// front of existing ones with the same metric. IPv6 reads metric 0 as 1024
// and puts new routes behind equal ones, so it gets 1.
std::uint32_t routeMetric(const netip::Prefix& p) {
  return p.Addr().Is4() ? 0 : 1;
}

base::Error errnoError(int code) {
  char buf[128];
  std::string text = strerror_r(code, buf, sizeof buf);
  return base::Error::WithDetail(text, net::OSError{code});
}

base::Result<int> indexOf(std::string_view iface) {
  std::string name(iface);
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return base::Fail(errnoError(errno));
  return static_cast<int>(index);
}

struct link {
  std::string name;
  bool up = false;
};

base::Result<std::map<int, link>> listLinks() {
  nl::Message msg(RTM_GETLINK, 0);
  msg.Header<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::map<int, link> links;
  auto r = nl::Dump(msg, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    const nlattr* attrs[IFLA_MAX + 1];
    nl::ParseAttrs(nlh, sizeof(ifinfomsg), attrs);
    if (!attrs[IFLA_IFNAME] || mnl_attr_validate(attrs[IFLA_IFNAME], MNL_TYPE_STRING) < 0) return;
    links[ifi->ifi_index] =
        link{mnl_attr_get_str(attrs[IFLA_IFNAME]), (ifi->ifi_flags & IFF_UP) != 0};
  });
  if (!r) return base::Fail(r.error());
  return links;
}

std::uint32_t attrU32(const nlattr* a) {
  if (!a || mnl_attr_validate(a, MNL_TYPE_U32) < 0) return 0;
  return mnl_attr_get_u32(a);
}

// The unicast routes of the main table of one family; a route with several
// next hops gives one row per next hop.
base::Result<std::vector<routeRow>> listRoutes(bool ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  nl::Message msg(RTM_GETROUTE, 0);
  msg.Header<rtmsg>()->rtm_family = family;
  std::vector<routeRow> rows;
  auto r = nl::Dump(msg, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != family || rtm->rtm_type != RTN_UNICAST) return;
    const nlattr* attrs[RTA_MAX + 1];
    nl::ParseAttrs(nlh, sizeof(rtmsg), attrs);
    std::uint32_t table = attrs[RTA_TABLE] ? attrU32(attrs[RTA_TABLE]) : rtm->rtm_table;
    if (table != RT_TABLE_MAIN) return;
    netip::Addr dst = attrs[RTA_DST] ? nl::AttrAddr(attrs[RTA_DST])
                                     : (ipv6 ? netip::Addr::From16({}) : netip::Addr::From4({}));
    netip::Prefix prefix(dst, rtm->rtm_dst_len);
    if (!prefix.IsValid()) return;
    routeRow row{prefix.Masked(), nl::AttrAddr(attrs[RTA_GATEWAY]),
                 static_cast<int>(attrU32(attrs[RTA_OIF])), attrU32(attrs[RTA_PRIORITY])};
    if (!attrs[RTA_MULTIPATH]) {
      rows.push_back(row);
      return;
    }
    const auto* p = static_cast<const unsigned char*>(mnl_attr_get_payload(attrs[RTA_MULTIPATH]));
    std::size_t left = mnl_attr_get_payload_len(attrs[RTA_MULTIPATH]);
    while (left >= sizeof(rtnexthop)) {
      const auto* nh = reinterpret_cast<const rtnexthop*>(p);
      if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
      const nlattr* nha[RTA_MAX + 1];
      nl::ParsePayload(p + RTNH_LENGTH(0), nh->rtnh_len - RTNH_LENGTH(0), nha);
      routeRow hop = row;
      hop.index = nh->rtnh_ifindex;
      hop.gateway = nl::AttrAddr(nha[RTA_GATEWAY]);
      rows.push_back(hop);
      std::size_t step = RTNH_ALIGN(nh->rtnh_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
  });
  if (!r) return base::Fail(base::Errorf("listing routes: %w", r.error()));
  return rows;
}

// Writes one route: on-link when the gateway is invalid.
base::Result<void> writeRoute(bool add, const netip::Prefix& dst, const netip::Addr& gateway,
                              int index, std::uint32_t metric) {
  nl::Message msg(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE : 0);
  auto* rtm = msg.Header<rtmsg>();
  rtm->rtm_family = dst.Addr().Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = dst.Bits();
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  if (add) {
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = gateway.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    // A deletion matches routes of any origin and scope.
    rtm->rtm_protocol = RTPROT_UNSPEC;
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  msg.PutAddr(RTA_DST, dst.Addr());
  msg.PutU32(RTA_OIF, index);
  if (gateway.IsValid()) msg.PutAddr(RTA_GATEWAY, gateway.WithZone(""));
  msg.PutU32(RTA_PRIORITY, metric);
  auto r = nl::Call(msg);
  if (!r) {
    int code = nl::Errno(r.error());
    if ((add && code == EEXIST) || (!add && code == ESRCH)) return base::Ok();
  }
  return r;
}

base::Result<void> onLinkRoute(bool add, std::string_view iface, const netip::Prefix& prefix) {
  const char* op = add ? "add route" : "delete route";
  auto p = checkPrefix(prefix);
  if (!p) return base::Fail(wrap(op, iface, p.error()));
  const std::string opP = base::Sprintf("%s %s", op, *p);
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap(opP, iface, index.error()));
  auto r = writeRoute(add, *p, {}, *index, routeMetric(*p));
  if (!r) return base::Fail(wrap(opP, iface, r.error()));
  return base::Ok();
}

}  // namespace

base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface) {
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap("default gateway", iface, index.error()));
  auto rows = listRoutes(ipv6);
  if (!rows) return base::Fail(base::Errorf("ifconfig: %w", rows.error()));
  auto best = bestDefault(*rows, *index);
  if (!best) return base::Fail(wrap("default gateway", iface, kNoDefaultRoute));
  netip::Addr gw = best->gateway;
  if (gw.IsValid() && gw.IsUnspecified()) gw = {};
  if (gw.Is6() && gw.IsLinkLocalUnicast()) gw = gw.WithZone(iface);
  return gw;
}

base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid) {
  auto rows = listRoutes(ipv6);
  if (!rows) return base::Fail(base::Errorf("ifconfig: %w", rows.error()));
  auto links = listLinks();
  if (!links) return base::Fail(base::Errorf("ifconfig: listing interfaces: %w", links.error()));
  for (const routeRow& r : defaultCandidates(*rows)) {
    auto it = links->find(r.index);
    if (it == links->end() || !it->second.up || it->second.name == avoid) continue;
    return it->second.name;
  }
  return base::Fail(kNoDefaultRoute);
}

base::Result<std::vector<std::string>> RouteInterfaces(const netip::Prefix& prefix) {
  auto p = checkPrefix(prefix);
  if (!p) return base::Fail(base::Errorf("ifconfig: routes to %s: %w", prefix, p.error()));
  auto rows = listRoutes(p->Addr().Is6());
  if (!rows) return base::Fail(base::Errorf("ifconfig: %w", rows.error()));
  auto links = listLinks();
  if (!links) return base::Fail(base::Errorf("ifconfig: listing interfaces: %w", links.error()));
  std::vector<std::string> names;
  for (int index : routeIndexes(*rows, *p)) {
    auto it = links->find(index);
    if (it != links->end()) names.push_back(it->second.name);
  }
  return names;
}

base::Result<void> AddRoute(std::string_view iface, const netip::Prefix& prefix) {
  return onLinkRoute(true, iface, prefix);
}

base::Result<void> DeleteRoute(std::string_view iface, const netip::Prefix& prefix) {
  return onLinkRoute(false, iface, prefix);
}

base::Result<void> AddHostRoute(const netip::Prefix& host, const netip::Addr& gateway,
                                std::string_view iface) {
  auto p = checkHost(host);
  if (!p) return base::Fail(wrap("add host route", iface, p.error()));
  const std::string op = base::Sprintf("add host route %s", *p);
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap(op, iface, index.error()));
  auto rows = listRoutes(p->Addr().Is6());
  if (!rows) return base::Fail(wrap(op, iface, rows.error()));
  for (const routeRow& old : otherGateways(*rows, *p, *index, gateway)) {
    auto r = writeRoute(false, old.dst, old.gateway, old.index, old.metric);
    if (!r) return base::Fail(wrap(op, iface, r.error()));
  }
  auto r = writeRoute(true, *p, gateway, *index, routeMetric(*p));
  if (!r) return base::Fail(wrap(op, iface, r.error()));
  return base::Ok();
}

base::Result<void> DeleteHostRoute(const netip::Prefix& host, const netip::Addr& gateway,
                                   std::string_view iface) {
  auto p = checkHost(host);
  if (!p) return base::Fail(wrap("delete host route", iface, p.error()));
  const std::string op = base::Sprintf("delete host route %s", *p);
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap(op, iface, index.error()));
  auto r = writeRoute(false, *p, gateway, *index, routeMetric(*p));
  if (!r) return base::Fail(wrap(op, iface, r.error()));
  return base::Ok();
}

namespace {

// Whether the kernel delivers packets for the address locally: a route
// lookup for it finds a local route.
bool routedLocally(const netip::Addr& addr) {
  nl::Message msg(RTM_GETROUTE, 0);
  auto* rtm = msg.Header<rtmsg>();
  rtm->rtm_family = addr.Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = addr.BitLen();
  msg.PutAddr(RTA_DST, addr);
  bool local = false;
  auto r = nl::Query(msg, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    local = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_type == RTN_LOCAL;
  });
  return r && local;
}

// Whether the interface is up with its link running: only then does the
// kernel put new IPv6 addresses in use.
bool linkRunning(int index) {
  nl::Message msg(RTM_GETLINK, 0);
  auto* ifi = msg.Header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  unsigned flags = 0;
  auto r = nl::Query(msg, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    flags = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh))->ifi_flags;
  });
  return r && (flags & IFF_UP) && (flags & IFF_RUNNING);
}

// An IPv6 address is acknowledged before it is usable: the kernel puts its
// local route in place a moment later, from a work queue that a busy system
// (network namespaces being torn down, say) can hold up for a long while.
// Packets that arrive for the address before then are dropped, so wait for
// the route, polling with growing pauses. On an interface that is not
// running the address waits for the link, and so does nobody here.
base::Result<void> waitUsable(int index, const netip::Addr& addr) {
  if (!linkRunning(index)) return base::Ok();
  const auto until = std::chrono::steady_clock::now() + kAddrReadyTimeout;
  auto pause = std::chrono::milliseconds(1);
  while (!routedLocally(addr)) {
    if (std::chrono::steady_clock::now() >= until) return base::Fail(kAddrNotReady);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return base::Ok();
}

}  // namespace

base::Result<void> AddAddr(std::string_view iface, const netip::Prefix& prefix) {
  auto checked = checkPrefix(prefix);
  if (!checked) return base::Fail(wrap("add address", iface, checked.error()));
  const std::string op = base::Sprintf("add address %s", prefix);
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap(op, iface, index.error()));
  nl::Message msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* ifa = msg.Header<ifaddrmsg>();
  const bool v4 = prefix.Addr().Is4();
  ifa->ifa_family = v4 ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = prefix.Bits();
  // No duplicate address detection: the address is usable at once.
  ifa->ifa_flags = IFA_F_PERMANENT | (v4 ? 0 : IFA_F_NODAD);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = *index;
  msg.PutAddr(IFA_LOCAL, prefix.Addr());
  msg.PutAddr(IFA_ADDRESS, prefix.Addr());
  auto r = nl::Call(msg);
  if (!r && nl::Errno(r.error()) != EEXIST) return base::Fail(wrap(op, iface, r.error()));
  if (!v4) {
    if (auto ready = waitUsable(*index, prefix.Addr()); !ready) {
      return base::Fail(wrap(op, iface, ready.error()));
    }
  }
  return base::Ok();
}

base::Result<void> SetMTU(std::string_view iface, int mtu) {
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap("set MTU", iface, index.error()));
  nl::Message msg(RTM_NEWLINK, 0);
  auto* ifi = msg.Header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = *index;
  msg.PutU32(IFLA_MTU, static_cast<std::uint32_t>(mtu));
  auto r = nl::Call(msg);
  if (!r) return base::Fail(wrap("set MTU", iface, r.error()));
  return base::Ok();
}

base::Result<std::vector<netip::Prefix>> Addrs(std::string_view iface) {
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap("addresses", iface, index.error()));
  nl::Message msg(RTM_GETADDR, 0);
  msg.Header<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  std::vector<netip::Prefix> out;
  auto r = nl::Dump(msg, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (static_cast<int>(ifa->ifa_index) != *index) return;
    const nlattr* attrs[IFA_MAX + 1];
    nl::ParseAttrs(nlh, sizeof(ifaddrmsg), attrs);
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    netip::Addr a = nl::AttrAddr(attrs[IFA_LOCAL] ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS]);
    netip::Prefix p(a, ifa->ifa_prefixlen);
    if (p.IsValid()) out.push_back(p);
  });
  if (!r) return base::Fail(wrap("addresses", iface, r.error()));
  return out;
}

}  // namespace ifconfig
