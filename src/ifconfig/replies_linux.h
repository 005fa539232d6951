// The kernel's answers to dumps of links, routes and addresses, as the rows
// the routing-table logic works on. Each function takes one message of a
// dump and passes over anything it does not expect; none trusts a length it
// has not checked.
#pragma once

#include <linux/netlink.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ifconfig/table.h"
#include "netip/netip.h"

namespace ifconfig {

// One interface: its name and whether it is up.
struct link {
  std::string name;
  bool up = false;
};

// The interface an RTM_NEWLINK message describes, by index.
std::optional<std::pair<int, link>> linkRow(const nlmsghdr* nlh);

// Appends the rows of an RTM_NEWROUTE message for a unicast route of the
// main table, of the family (AF_INET, AF_INET6, or AF_UNSPEC for either): one
// row per next hop.
void routeRows(const nlmsghdr* nlh, int family, std::vector<routeRow>& out);

// The address with its prefix length that an RTM_NEWADDR message gives the
// interface `index`.
std::optional<netip::Prefix> addrRow(const nlmsghdr* nlh, int index);

}  // namespace ifconfig
