/*
 * Folds a list of socket control functions into one. Empty entries are dropped first, so the
 * combined function can call each one without a check.
 */
#include "client/socket_control.h"

#include <utility>

namespace client {

const base::Error kNoSuchInterface("no such network interface");

net::ControlFunc Controls(std::vector<net::ControlFunc> functions) {
  std::erase_if(functions, [](const net::ControlFunc& f) { return !f; });
  if (functions.empty()) return {};
  if (functions.size() == 1) return std::move(functions.front());
  // The lambda owns the list, so the result does not depend on the caller's vector.
  return
      [functions = std::move(functions)](std::string_view network, const netip::AddrPort& address,
                                         net::RawSocket socket) -> base::Result<void> {
        for (const net::ControlFunc& f : functions) {
          if (auto r = f(network, address, socket); !r) return r;
        }
        return base::Ok();
      };
}

}  // namespace client
