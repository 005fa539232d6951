// Winsock must come before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <string>

#include "base/fmt.h"
#include "client/socket_control.h"
#include "net/sys.h"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 31
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace client {
namespace {

// The index of the interface whose alias (its name in the network settings)
// is `name`.
base::Result<DWORD> interfaceIndex(std::string_view name) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                    static_cast<int>(name.size()), nullptr, 0);
  if (name.empty() || n <= 0) return base::Fail(kNoSuchInterface);
  std::wstring alias(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                      alias.data(), n);
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  if (ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != NO_ERROR ||
      ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
    return base::Fail(kNoSuchInterface);
  }
  return static_cast<DWORD>(index);
}

}  // namespace

base::Result<net::ControlFunc> BindToInterface(std::string_view name) {
  auto index = interfaceIndex(name);
  if (!index) return base::Fail(base::Errorf("interface %q: %w", name, index.error()));
  return net::ControlFunc([name = std::string(name), index = *index](
                              std::string_view network, const netip::AddrPort&,
                              net::RawSocket socket) -> base::Result<void> {
    // The IPv4 option takes the index in network byte order, the IPv6 one in
    // host byte order.
    const bool v6 = network.ends_with('6');
    const DWORD value = v6 ? index : htonl(index);
    auto r = net::sys::SetSockOpt(socket, v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                                  v6 ? IPV6_UNICAST_IF : IP_UNICAST_IF,
                                  {reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
    if (!r) return base::Fail(base::Errorf("binding to %s: %w", name, r.error()));
    return base::Ok();
  });
}

net::ControlFunc MarkSockets(std::uint32_t) {
  return [](std::string_view, const netip::AddrPort&, net::RawSocket) -> base::Result<void> {
    return base::Fail(base::Error("firewall marks (Mark) are supported on Linux only"));
  };
}

}  // namespace client
