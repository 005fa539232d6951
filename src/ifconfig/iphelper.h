// The routing-table operations of ifconfig.h as Windows does them, written
// over `ipHelper`: a small interface with one method per IP helper call the
// operations make, in portable types. The Windows build puts the system's
// functions behind it; tests put a table of their own, on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ifconfig/ifconfig.h"
#include "netip/netip.h"

namespace ifconfig {

// The system's error codes the operations tell apart (the codes travel as
// base::OSError in the errors of ipHelper).
inline constexpr int kErrorNotFound = 1168;        // deleting what is gone
inline constexpr int kErrorObjectExists = 5010;    // creating what exists
inline constexpr int kErrorInvalidParameter = 87;  // an unknown interface alias

// One row of the system's routing table.
struct ipRoute {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  netip::Prefix dst;    // as the system lists it
  netip::Addr nextHop;  // the family's unspecified address: on-link
  std::uint32_t metric = 0;
  bool loopback = false;

  bool operator==(const ipRoute&) const = default;
};

// The fields of an interface row of one family the operations change; the
// rest of the row stays as the system has it.
struct ipInterface {
  std::uint32_t mtu = 0;
  std::uint32_t metric = 0;
  bool automaticMetric = true;
  std::uint32_t sitePrefixLength = 0;

  bool operator==(const ipInterface&) const = default;
};

// An interface found by its index.
struct ipLink {
  std::string name;  // its alias
  bool up = false;
};

// The IP helper calls. Every failure is the system's error with its code as
// base::OSError.
class ipHelper {
 public:
  virtual ~ipHelper() = default;

  // ConvertInterfaceAliasToLuid.
  virtual base::Result<std::uint64_t> Luid(std::string_view alias) = 0;
  // GetIpForwardTable2 of one family.
  virtual base::Result<std::vector<ipRoute>> Routes(bool ipv6) = 0;
  // CreateIpForwardEntry2 / DeleteIpForwardEntry2 of a row on the interface
  // to `dst` via `nextHop` (the family's unspecified address: on-link), with
  // route metric 0 and the static protocol.
  virtual base::Result<void> CreateRoute(std::uint64_t luid, const netip::Prefix& dst,
                                         const netip::Addr& nextHop) = 0;
  virtual base::Result<void> DeleteRoute(std::uint64_t luid, const netip::Prefix& dst,
                                         const netip::Addr& nextHop) = 0;
  // GetIpInterfaceEntry / SetIpInterfaceEntry of the family's row.
  virtual base::Result<ipInterface> Interface(bool ipv6, std::uint64_t luid) = 0;
  virtual base::Result<void> SetInterface(bool ipv6, std::uint64_t luid,
                                          const ipInterface& row) = 0;
  // GetUnicastIpAddressTable: the interface's addresses with their on-link
  // prefix lengths.
  virtual base::Result<std::vector<netip::Prefix>> Addresses(std::uint64_t luid) = 0;
  // CreateUnicastIpAddressEntry (preferred at once) / DeleteUnicastIpAddressEntry.
  virtual base::Result<void> CreateAddress(std::uint64_t luid, const netip::Prefix& addr) = 0;
  virtual base::Result<void> DeleteAddress(std::uint64_t luid, const netip::Addr& addr) = 0;
  // The interface with that index; none when there is none.
  virtual std::optional<ipLink> Link(std::uint32_t index) = 0;
};

// The operations of ifconfig.h over an ipHelper; see there for what each does.
class helperOps {
 public:
  explicit helperOps(ipHelper& h) : h_(h) {}

  base::Result<netip::Addr> DefaultGateway(bool ipv6, std::string_view iface);
  base::Result<std::string> DefaultInterface(bool ipv6, std::string_view avoid);
  base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
      std::span<const netip::Prefix> prefixes);
  // As writeRoutes of table.h: one system call per route (the system has
  // no batches), the interface's LUID found once per batch, the routing
  // table read once per family.
  Outcomes WriteRoutes(const base::Context& ctx, bool add, std::span<const Route> routes,
                       bool hosts);
  base::Result<void> AddAddr(std::string_view iface, const netip::Prefix& prefix);
  base::Result<void> SetAddrs(std::string_view iface, std::span<const netip::Prefix> prefixes);
  base::Result<void> SetMTU(std::string_view iface, int mtu);
  base::Result<void> SetMetric(std::string_view iface, std::uint32_t metric);
  base::Result<std::vector<netip::Prefix>> Addrs(std::string_view iface);

 private:
  // Reads, changes and writes back the interface's row of each family; an
  // interface without IPv6 keeps its IPv4 change.
  template <class Change>
  base::Result<void> changeInterface(std::string_view op, std::string_view iface, Change change);

  ipHelper& h_;
};

}  // namespace ifconfig
