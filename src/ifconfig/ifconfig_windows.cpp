// The Windows routing table through the IP helper functions is not built
// yet: every operation reports so, and the host passes that on to the
// engine as a clear failure instead of a half-configured tunnel.
#include "ifconfig/ifconfig.h"

namespace ifconfig {
namespace {

const base::Error kNotBuilt("ifconfig: the Windows routing table is not supported by this build");

}  // namespace

base::Result<netip::Addr> DefaultGateway(bool, std::string_view) {
  return base::Fail(kNotBuilt);
}
base::Result<std::string> DefaultInterface(bool, std::string_view) {
  return base::Fail(kNotBuilt);
}
base::Result<std::vector<std::string>> RouteInterfaces(const netip::Prefix&) {
  return base::Fail(kNotBuilt);
}
base::Result<std::vector<std::vector<std::string>>> RouteInterfaces(
    std::span<const netip::Prefix>) {
  return base::Fail(kNotBuilt);
}
Outcomes AddRoutes(const base::Context&, std::span<const Route> routes) {
  return Outcomes(routes.size(), kNotBuilt);
}
Outcomes DeleteRoutes(const base::Context&, std::span<const Route> routes) {
  return Outcomes(routes.size(), kNotBuilt);
}
base::Result<void> AddRoute(std::string_view, const netip::Prefix&) {
  return base::Fail(kNotBuilt);
}
base::Result<void> DeleteRoute(std::string_view, const netip::Prefix&) {
  return base::Fail(kNotBuilt);
}
base::Result<void> AddHostRoute(const netip::Prefix&, const netip::Addr&, std::string_view) {
  return base::Fail(kNotBuilt);
}
base::Result<void> DeleteHostRoute(const netip::Prefix&, const netip::Addr&, std::string_view) {
  return base::Fail(kNotBuilt);
}
base::Result<void> AddAddr(std::string_view, const netip::Prefix&) {
  return base::Fail(kNotBuilt);
}
base::Result<void> SetMTU(std::string_view, int) {
  return base::Fail(kNotBuilt);
}
base::Result<std::vector<netip::Prefix>> Addrs(std::string_view) {
  return base::Fail(kNotBuilt);
}

}  // namespace ifconfig
