/*
 * Decides whether an address may serve the profiling endpoint: only localhost or a loopback IP
 * passes. Check has SplitHostPort take the address apart, then judges the host alone; the port is
 * neither parsed nor range-checked. No name is resolved, so any host name but the literal
 * "localhost" is refused.
 */
#include "base/fmt.h"
#include "pprof/pprof.h"

namespace pprof {

namespace {

base::Error addrError(std::string_view hostport, std::string_view why) {
  return base::Errorf("address %s: %s", hostport, why);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail(addrError(hostport, "missing port in address"));
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.starts_with('[')) {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos)
      return base::Fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size())
      return base::Fail(addrError(hostport, "missing port in address"));
    // The last colon must directly follow the bracket. "[::1]:80" has them at 4 and 5 and passes;
    // "[::1]:80:90" has its last colon at 8 and fails.
    if (end + 1 != colon) {
      return base::Fail(addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                                     : "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(addrError(hostport, "too many colons in address"));
    }
  }
  // j and k skip the brackets already accounted for, so any found from there on is a stray one.
  if (hostport.find('[', j) != std::string_view::npos) {
    return base::Fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return base::Fail(addrError(hostport, "unexpected ']' in address"));
  }
  return std::pair(std::string(host), std::string(hostport.substr(colon + 1)));
}

base::Result<void> Check(std::string_view addr) {
  auto split = SplitHostPort(addr);
  if (!split) return base::Fail(base::Errorf("pprof address %q: %w", addr, split.error()));
  const std::string& host = split->first;
  if (host == "localhost") return base::Ok();
  auto ip = netip::Addr::Parse(host);
  if (!ip || !ip->Unmap().IsLoopback()) {
    return base::Fail(base::Errorf("pprof address %q: not a loopback address", addr));
  }
  return base::Ok();
}

}  // namespace pprof
