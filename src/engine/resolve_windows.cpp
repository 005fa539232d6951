// Winsock must come before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstdint>
#include <mutex>
#include <span>

#include "base/fmt.h"
#include "engine/resolve.h"

namespace engine {

// Every entry getaddrinfo returns goes through appendAddr, which keeps the resolver's order and
// drops repeats.
base::Result<std::vector<netip::Addr>> systemLookup(const std::string& host) {
  static std::once_flag once;
  // Winsock has to be started before getaddrinfo can work; call_once also makes concurrent first
  // lookups wait until that is done.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return base::Fail(base::Errorf("lookup %s: %s", host, gai_strerrorA(rc)));
  }
  std::vector<netip::Addr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (ai->ai_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      size = 4;
    } else if (ai->ai_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      size = 16;
    }
    appendAddr(out, std::span(static_cast<const std::uint8_t*>(bytes), size));
  }
  // The spans above point into this list, so it is freed only after the loop.
  freeaddrinfo(list);
  return out;
}

}  // namespace engine
