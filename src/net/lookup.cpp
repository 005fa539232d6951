/*
 * Asks getaddrinfo for a host's addresses and returns them as a list without repeats.
 */
#include "net/lookup.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "net/sockaddr.h"

namespace net {

base::Result<std::vector<netip::Addr>> LookupHost(const std::string& host) {
  sys::Startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return base::Fail(base::Errorf("lookup %s: %s", host, gai_strerror(rc)));
  }
  std::vector<netip::Addr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    // The zone goes before the comparison, so one link-local address seen on two interfaces counts
    // once.
    const netip::Addr a = sys::FromSockaddr(ss).Addr().WithZone("");
    if (a.IsValid() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace net
