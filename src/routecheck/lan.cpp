// The local networks of an interface, read from the system's interface
// table.
#include "ifconfig/ifconfig.h"
#include "routecheck/routecheck.h"

namespace routecheck {

std::vector<netip::Prefix> LAN(std::string_view iface) {
  auto addrs = ifconfig::Addrs(iface);
  if (!addrs) return {};
  return localNetworks(std::move(*addrs));
}

}  // namespace routecheck
