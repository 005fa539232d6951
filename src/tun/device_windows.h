// The Windows TUN device over the layer-3 adapter library: one queue, one
// packet a read or write.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "tun/tun.h"
#include "wintun/wintun.h"

namespace tun {

// The rings' capacity of a session: 8 MiB.
inline constexpr std::uint32_t kRingCapacity = 0x800000;
// The tunnel type the adapters are created with.
inline constexpr std::string_view kTunnelType = "vesperlin";

// Creates the adapter `name` (its GUID derived from the name) over `lib`
// and starts its session.
base::Result<std::shared_ptr<Device>> OpenWintun(std::shared_ptr<wintun::Library> lib,
                                                 std::string_view name);

}  // namespace tun
