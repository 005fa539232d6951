/*
 * Turns single rtnetlink messages into the rows of links, routes and addresses. Each reader checks
 * the message type, then that the family header fits, and then has ParseAttrs fill a stack table
 * indexed by attribute type. The table's pointers lead into the message, so its buffer must stay
 * unchanged until the reader returns. A message that fails these checks yields no row instead of
 * an error.
 */
#include "ifconfig/replies_linux.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include "ifconfig/netlink_linux.h"

namespace ifconfig {
namespace {

namespace nl = netlink;

// An absent attribute, or one that is not four bytes long, reads as 0: a route without
// RTA_PRIORITY has metric 0.
std::uint32_t attrU32(const nlattr* a) {
  if (!a || mnl_attr_validate(a, MNL_TYPE_U32) < 0) return 0;
  return mnl_attr_get_u32(a);
}

// The message's family header, when the message is long enough to hold it.
template <class T>
const T* header(const nlmsghdr* nlh) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(T)) return nullptr;
  return static_cast<const T*>(mnl_nlmsg_get_payload(nlh));
}

}  // namespace

std::optional<std::pair<int, link>> linkRow(const nlmsghdr* nlh) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return std::nullopt;
  const auto* ifi = header<ifinfomsg>(nlh);
  if (!ifi) return std::nullopt;
  const nlattr* attrs[IFLA_MAX + 1];
  nl::ParseAttrs(nlh, sizeof(ifinfomsg), attrs);
  if (!attrs[IFLA_IFNAME]) return std::nullopt;
  // The name ends at its terminator or at the attribute's end, whichever
  // comes first.
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(attrs[IFLA_IFNAME]));
  std::string name(p, strnlen(p, mnl_attr_get_payload_len(attrs[IFLA_IFNAME])));
  if (name.empty()) return std::nullopt;
  return std::pair{ifi->ifi_index, link{std::move(name), (ifi->ifi_flags & IFF_UP) != 0}};
}

void routeRows(const nlmsghdr* nlh, int family, std::vector<routeRow>& out) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return;
  const auto* rtm = header<rtmsg>(nlh);
  if (!rtm || rtm->rtm_type != RTN_UNICAST) return;
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return;
  if (family != AF_UNSPEC && rtm->rtm_family != family) return;
  const bool ipv6 = rtm->rtm_family == AF_INET6;
  const nlattr* attrs[RTA_MAX + 1];
  nl::ParseAttrs(nlh, sizeof(rtmsg), attrs);
  // The header's table field has only 8 bits, so a table such as 1000 is told by RTA_TABLE, which
  // therefore wins.
  std::uint32_t table = attrs[RTA_TABLE] ? attrU32(attrs[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return;
  netip::Addr dst = attrs[RTA_DST] ? nl::AttrAddr(attrs[RTA_DST])
                                   : (ipv6 ? netip::Addr::From16({}) : netip::Addr::From4({}));
  netip::Prefix prefix(dst, rtm->rtm_dst_len);
  if (!prefix.IsValid() || dst.Is6() != ipv6) return;
  routeRow row{prefix.Masked(), nl::AttrAddr(attrs[RTA_GATEWAY]),
               static_cast<int>(attrU32(attrs[RTA_OIF])), attrU32(attrs[RTA_PRIORITY])};
  if (!attrs[RTA_MULTIPATH]) {
    out.push_back(row);
    return;
  }
  const auto* p = static_cast<const unsigned char*>(mnl_attr_get_payload(attrs[RTA_MULTIPATH]));
  std::size_t left = mnl_attr_get_payload_len(attrs[RTA_MULTIPATH]);
  while (left >= sizeof(rtnexthop)) {
    const auto* nh = reinterpret_cast<const rtnexthop*>(p);
    // A length under 8 would make the subtraction below wrap, and 0 would never advance.
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
    const nlattr* nha[RTA_MAX + 1];
    nl::ParsePayload(p + RTNH_LENGTH(0), nh->rtnh_len - RTNH_LENGTH(0), nha);
    routeRow hop = row;
    hop.index = nh->rtnh_ifindex;
    hop.gateway = nl::AttrAddr(nha[RTA_GATEWAY]);
    out.push_back(hop);
    std::size_t step = RTNH_ALIGN(nh->rtnh_len);
    // Padding can pass the end: a last hop of 13 bytes steps 16, and 13 - 16 would wrap to a huge
    // size.
    if (step >= left) break;
    p += step;
    left -= step;
  }
}

std::optional<netip::Prefix> addrRow(const nlmsghdr* nlh, int index) {
  if (nlh->nlmsg_type != RTM_NEWADDR) return std::nullopt;
  const auto* ifa = header<ifaddrmsg>(nlh);
  if (!ifa || static_cast<int>(ifa->ifa_index) != index) return std::nullopt;
  const nlattr* attrs[IFA_MAX + 1];
  nl::ParseAttrs(nlh, sizeof(ifaddrmsg), attrs);
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  netip::Addr a = nl::AttrAddr(attrs[IFA_LOCAL] ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS]);
  netip::Prefix p(a, ifa->ifa_prefixlen);
  // With neither address attribute, AttrAddr gives an invalid address, which ends here too.
  if (!p.IsValid()) return std::nullopt;
  return p;
}

}  // namespace ifconfig
