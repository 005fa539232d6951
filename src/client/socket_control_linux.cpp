/*
 * Builds control functions that set one Linux socket option, SO_BINDTODEVICE or SO_MARK, on the
 * raw socket they are given. Both ignore the network and address, and wrap a failed call with the
 * interface or mark concerned.
 */
#include <net/if.h>
#include <sys/socket.h>

#include <string>

#include "base/fmt.h"
#include "client/socket_control.h"
#include "net/sys.h"

namespace client {

base::Result<net::ControlFunc> BindToInterface(std::string_view name) {
  // An owned copy gives if_nametoindex its terminating zero and lets the returned function outlive
  // name.
  std::string device(name);
  // Index 0 means no such interface, so a wrong name fails here rather than at the first socket.
  if (if_nametoindex(device.c_str()) == 0) {
    return base::Fail(base::Errorf("interface %q: %w", name, kNoSuchInterface));
  }
  return net::ControlFunc([device](std::string_view, const netip::AddrPort&,
                                   net::RawSocket socket) -> base::Result<void> {
    auto r =
        net::sys::SetSockOpt(socket, SOL_SOCKET, SO_BINDTODEVICE,
                             {reinterpret_cast<const std::uint8_t*>(device.data()), device.size()});
    if (!r) return base::Fail(base::Errorf("binding to %s: %w", device, r.error()));
    return base::Ok();
  });
}

net::ControlFunc MarkSockets(std::uint32_t mark) {
  return [mark](std::string_view, const netip::AddrPort&,
                net::RawSocket socket) -> base::Result<void> {
    auto r = net::sys::SetSockOpt(socket, SOL_SOCKET, SO_MARK,
                                  {reinterpret_cast<const std::uint8_t*>(&mark), sizeof mark});
    if (!r) return base::Fail(base::Errorf("setting firewall mark %d: %w", mark, r.error()));
    return base::Ok();
  };
}

}  // namespace client
