// A tunnel's DNS on a Windows adapter. Windows gives an adapter DNS servers
// for all names only: per-domain servers, DNS over TLS and servers on other
// ports are reported back as skipped. DNS-over-HTTPS servers are registered
// with the system (netsh) as templates for their addresses, which makes the
// adapter's plain servers at those addresses speak HTTPS.
//
// The logic here is portable; everything it needs of the system goes
// through `windowsSys`, whose real form (apply_windows.cpp) calls the IP
// helper functions and runs netsh, and which the tests fake.
//
// What stays if the process dies: the adapter's servers go with the adapter;
// the templates registered with netsh are system-wide and stay until a later
// Revert of an adapter that lists their addresses. Apply that fails half way
// takes back what it did.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"
#include "sysdns/apply.h"
#include "sysdns/netsh.h"
#include "sysdns/sysdns.h"

namespace sysdns {

// Which servers an adapter can take.
struct Plan {
  std::vector<Server> Skipped;    // this system will not use them
  std::vector<netip::Addr> IPv4;  // to set on the adapter, in order
  std::vector<netip::Addr> IPv6;
  std::map<netip::Addr, std::string> Templates;  // DNS-over-HTTPS URL template by address
};

// Nothing unless the configuration is for all names; then plain servers on
// port 53 and DNS-over-HTTPS servers with a name on port 443 (0 is the
// default port), the rest skipped.
Plan WindowsPlan(const Config& cfg);

// The adapter as the system functions name it.
struct adapterID {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::string guid;  // the GUID's 16 bytes as the system lays them out
};

// What a program run left: its exit code and its output (standard output
// and standard error together).
struct commandResult {
  std::uint32_t exitCode = 0;
  std::string output;
};

class windowsSys {
 public:
  virtual ~windowsSys() = default;
  // The adapter's LUID, index and GUID from its name ("the GUID of %s: %w").
  virtual base::Result<adapterID> Find(std::string_view iface) = 0;
  // SetInterfaceDnsSettings for one family: the servers and (IPv4 only) the
  // search suffixes, each list joined by ",". Fails with the system error.
  virtual base::Result<void> SetDNS(const adapterID& a, bool ipv6, std::string_view servers,
                                    std::string_view search) = 0;
  // The adapter's IPv4 and IPv6 interface metric, automatic metric off.
  virtual base::Result<void> SetMetric(std::string_view iface, const adapterID& a,
                                       std::uint32_t metric) = 0;
  // Runs the command (its first word a program of the system) without a
  // shell; fails when it cannot start, runs too long or writes too much.
  virtual base::Result<commandResult> Run(const Command& cmd) = 0;
};

// The adapter's interface metric while a tunnel's DNS is on it.
inline constexpr std::uint32_t kDNSMetric = 1;

// Apply and Revert of apply.h over the system interface.
Applied ApplyWindows(windowsSys& sys, std::string_view iface, const Config& cfg);
base::Result<void> RevertWindows(windowsSys& sys, std::string_view iface);

}  // namespace sysdns
