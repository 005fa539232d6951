// The routing table and interfaces through rtnetlink. Routes are read from
// and written to the main table, the one the system's lookups use. Each
// operation opens one netlink socket and reads a table at most once, however
// many routes it concerns.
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
#include "base/oserror.h"
#include "ifconfig/ifconfig.h"
#include "ifconfig/netlink_linux.h"
#include "ifconfig/replies_linux.h"
#include "ifconfig/table.h"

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

base::Result<int> indexOf(std::string_view iface) {
  std::string name(iface);
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return base::Fail(base::ErrnoError(errno));
  return static_cast<int>(index);
}

base::Result<std::map<int, link>> listLinks(nl::Socket& s) {
  nl::Message msg(RTM_GETLINK, 0);
  msg.Header<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::map<int, link> links;
  auto r = s.Dump(msg, [&](const nlmsghdr* nlh) {
    if (auto row = linkRow(nlh)) links[row->first] = std::move(row->second);
  });
  if (!r) return base::Fail(base::Errorf("listing interfaces: %w", r.error()));
  return links;
}

// The unicast routes of the main table of the family (AF_UNSPEC: both); a
// route with several next hops gives one row per next hop.
base::Result<std::vector<routeRow>> listRoutes(nl::Socket& s, int family) {
  nl::Message msg(RTM_GETROUTE, 0);
  msg.Header<rtmsg>()->rtm_family = family;
  std::vector<routeRow> rows;
  auto r = s.Dump(msg, [&](const nlmsghdr* nlh) { routeRows(nlh, family, rows); });
  if (!r) return base::Fail(base::Errorf("listing routes: %w", r.error()));
  return rows;
}

int familyOf(bool ipv6) {
  return ipv6 ? AF_INET6 : AF_INET;
}

// One route of a batch to write to the kernel: on-link when the gateway is
// invalid.
struct row {
  netip::Prefix dst;
  netip::Addr gateway;
  int index = 0;
  std::uint32_t metric = 0;
};

void routeMessage(nl::Message& msg, bool add, const row& r) {
  auto* rtm = msg.Header<rtmsg>();
  rtm->rtm_family = r.dst.Addr().Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = r.dst.Bits();
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  if (add) {
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = r.gateway.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    // A deletion matches routes of any origin and scope.
    rtm->rtm_protocol = RTPROT_UNSPEC;
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  msg.PutAddr(RTA_DST, r.dst.Addr());
  msg.PutU32(RTA_OIF, r.index);
  if (r.gateway.IsValid()) msg.PutAddr(RTA_GATEWAY, r.gateway.WithZone(""));
  msg.PutU32(RTA_PRIORITY, r.metric);
}

// Writes the rows in batches; each row's errno, with creating what exists
// and deleting what is gone counted as done. Shorter than rows when the
// context ended.
base::Result<std::vector<int>> writeRows(nl::Socket& s, const base::Context& ctx, bool add,
                                         std::span<const row> rows) {
  auto errnos = s.Batch(ctx, rows.size(), add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE : 0,
                        [&](std::size_t i, nl::Message& msg) { routeMessage(msg, add, rows[i]); });
  if (!errnos) return errnos;
  for (int& code : *errnos) {
    if ((add && code == EEXIST) || (!add && code == ESRCH)) code = 0;
  }
  return errnos;
}

// One route being changed, with the operation its errors name.
struct change {
  std::size_t at;  // its place in the batch
  row r;
  bool host;  // written as a host route: other gateways go first when adding
  std::string iface;
  std::string op;
};

}  // namespace

Outcomes writeRoutes(const base::Context& ctx, bool add, std::span<const Route> routes,
                     bool hosts) {
  Outcomes out(routes.size());
  std::vector<change> todo;
  std::map<std::string, base::Result<int>, std::less<>> indexes;
  for (std::size_t i = 0; i < routes.size(); i++) {
    const Route& r = routes[i];
    auto checked = checkRoute(r, add, hosts);
    if (!checked) {
      out[i] = checked.error();
      continue;
    }
    const std::string& op = checked->op;
    const netip::Prefix& dst = checked->dst;
    auto it = indexes.find(r.Iface);
    if (it == indexes.end()) it = indexes.emplace(r.Iface, indexOf(r.Iface)).first;
    if (!it->second) {
      out[i] = wrap(op, r.Iface, it->second.error());
      continue;
    }
    todo.push_back(
        {i, row{dst, r.Gateway, *it->second, routeMetric(dst)}, checked->host, r.Iface, op});
  }
  if (todo.empty()) return out;
  auto fail = [&](const change& c, const base::Error& e) { out[c.at] = wrap(c.op, c.iface, e); };
  auto s = nl::Socket::Open();
  if (!s) {
    for (const change& c : todo) fail(c, s.error());
    return out;
  }
  auto ended = [&] { return ctx.Err().value_or(base::kCanceled); };

  if (add) {
    // Routes for the same destination on the interface via other gateways
    // go first, all found in one reading of the table.
    std::vector<row> others;
    std::vector<std::size_t> owners;  // the change each of them goes for
    std::optional<std::map<netip::Prefix, std::vector<routeRow>>> table;
    for (std::size_t j = 0; j < todo.size(); j++) {
      const change& c = todo[j];
      if (!c.host) continue;
      if (!table) {
        auto rows = listRoutes(*s, AF_UNSPEC);
        if (!rows) {
          for (const change& h : todo) {
            if (h.host) fail(h, rows.error());
          }
          break;
        }
        table = byDestination(*rows);
      }
      auto group = table->find(c.r.dst);
      if (group == table->end()) continue;
      for (const routeRow& old : otherGateways(group->second, c.r.dst, c.r.index, c.r.gateway)) {
        others.push_back({old.dst, old.gateway, old.index, old.metric});
        owners.push_back(j);
      }
    }
    if (!others.empty()) {
      auto errnos = writeRows(*s, ctx, false, others);
      for (std::size_t k = 0; k < others.size(); k++) {
        const change& c = todo[owners[k]];
        if (out[c.at]) continue;
        if (!errnos) {
          fail(c, errnos.error());
        } else if (k >= errnos->size()) {
          fail(c, ended());
        } else if ((*errnos)[k] != 0) {
          fail(c, base::ErrnoError((*errnos)[k]));
        }
      }
    }
  }

  std::vector<row> rows;
  std::vector<const change*> written;
  for (const change& c : todo) {
    if (out[c.at]) continue;
    rows.push_back(c.r);
    written.push_back(&c);
  }
  auto errnos = writeRows(*s, ctx, add, rows);
  for (std::size_t k = 0; k < written.size(); k++) {
    if (!errnos) {
      fail(*written[k], errnos.error());
    } else if (k >= errnos->size()) {
      fail(*written[k], ended());
    } else if ((*errnos)[k] != 0) {
      fail(*written[k], base::ErrnoError((*errnos)[k]));
    }
  }
  return out;
}

base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface) {
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap("default gateway", iface, index.error()));
  auto s = nl::Socket::Open();
  if (!s) return base::Fail(base::Errorf("ifconfig: listing routes: %w", s.error()));
  auto rows = listRoutes(*s, familyOf(ipv6));
  if (!rows) return base::Fail(base::Errorf("ifconfig: %w", rows.error()));
  auto best = bestDefault(*rows, *index);
  if (!best) return base::Fail(wrap("default gateway", iface, kNoDefaultRoute));
  netip::Addr gw = best->gateway;
  if (gw.IsValid() && gw.IsUnspecified()) gw = {};
  if (gw.Is6() && gw.IsLinkLocalUnicast()) gw = gw.WithZone(iface);
  return gw;
}

base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid) {
  auto s = nl::Socket::Open();
  if (!s) return base::Fail(base::Errorf("ifconfig: listing routes: %w", s.error()));
  auto rows = listRoutes(*s, familyOf(ipv6));
  if (!rows) return base::Fail(base::Errorf("ifconfig: %w", rows.error()));
  auto links = listLinks(*s);
  if (!links) return base::Fail(base::Errorf("ifconfig: %w", links.error()));
  for (const routeRow& r : defaultCandidates(*rows)) {
    auto it = links->find(r.index);
    if (it == links->end() || !it->second.up || it->second.name == avoid) continue;
    return it->second.name;
  }
  return base::Fail(kNoDefaultRoute);
}

base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
    std::span<const netip::Prefix> prefixes) {
  std::vector<netip::Prefix> checked;
  bool v4 = false, v6 = false;
  for (const netip::Prefix& prefix : prefixes) {
    auto p = checkPrefix(prefix);
    if (!p) return base::Fail(base::Errorf("ifconfig: routes to %s: %w", prefix, p.error()));
    checked.push_back(*p);
    (p->Addr().Is4() ? v4 : v6) = true;
  }
  std::vector<std::vector<std::string>> out(checked.size());
  if (checked.empty()) return out;
  auto s = nl::Socket::Open();
  if (!s) return base::Fail(base::Errorf("ifconfig: listing routes: %w", s.error()));
  auto rows = listRoutes(*s, v4 && v6 ? AF_UNSPEC : familyOf(v6));
  if (!rows) return base::Fail(base::Errorf("ifconfig: %w", rows.error()));
  auto links = listLinks(*s);
  if (!links) return base::Fail(base::Errorf("ifconfig: %w", links.error()));
  const auto indexes = routeIndexes(*rows);
  for (std::size_t i = 0; i < checked.size(); i++) {
    auto held = indexes.find(checked[i]);
    if (held == indexes.end()) continue;
    for (int index : held->second) {
      auto it = links->find(index);
      if (it != links->end()) out[i].push_back(it->second.name);
    }
  }
  return out;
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
  // No duplicate address detection: the address is usable at once. No
  // route for its prefix either: what goes through the interface is for
  // the caller's routes alone to say.
  const std::uint32_t flags =
      IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE | (v4 ? 0 : std::uint32_t{IFA_F_NODAD});
  ifa->ifa_flags = static_cast<std::uint8_t>(flags);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = *index;
  msg.PutAddr(IFA_LOCAL, prefix.Addr());
  msg.PutAddr(IFA_ADDRESS, prefix.Addr());
  msg.PutU32(IFA_FLAGS, flags);
  auto r = nl::Call(msg);
  if (!r && nl::Errno(r.error()) != EEXIST) return base::Fail(wrap(op, iface, r.error()));
  if (!v4) {
    if (auto ready = waitUsable(*index, prefix.Addr()); !ready) {
      return base::Fail(wrap(op, iface, ready.error()));
    }
  }
  return base::Ok();
}

base::Result<void> SetAddrs(std::string_view iface, std::span<const netip::Prefix> prefixes) {
  for (const netip::Prefix& p : prefixes) {
    if (auto checked = checkPrefix(p); !checked) {
      return base::Fail(wrap("set addresses", iface, checked.error()));
    }
  }
  auto index = indexOf(iface);
  if (!index) return base::Fail(wrap("set addresses", iface, index.error()));
  auto have = Addrs(iface);
  if (!have) return base::Fail(have.error());
  for (const netip::Prefix& old : *have) {
    // The kernel's own link-local addresses stay.
    if (std::find(prefixes.begin(), prefixes.end(), old) != prefixes.end() ||
        old.Addr().IsLinkLocalUnicast()) {
      continue;
    }
    nl::Message msg(RTM_DELADDR, 0);
    auto* ifa = msg.Header<ifaddrmsg>();
    ifa->ifa_family = old.Addr().Is4() ? AF_INET : AF_INET6;
    ifa->ifa_prefixlen = old.Bits();
    ifa->ifa_index = *index;
    msg.PutAddr(IFA_LOCAL, old.Addr());
    auto r = nl::Call(msg);
    if (!r && nl::Errno(r.error()) != EADDRNOTAVAIL) {
      return base::Fail(wrap(base::Sprintf("delete address %s", old), iface, r.error()));
    }
  }
  for (const netip::Prefix& p : prefixes) {
    if (auto r = AddAddr(iface, p); !r) return r;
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
    if (auto p = addrRow(nlh, *index)) out.push_back(*p);
  });
  if (!r) return base::Fail(wrap("addresses", iface, r.error()));
  return out;
}

}  // namespace ifconfig
