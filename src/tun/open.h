// Opening the platform's TUN device.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "tun/tun.h"

namespace tun {

// Creates the adapter `name`, up and without addresses, with `queues`
// queues where the platform has multi-queue devices (one elsewhere). Reads
// and writes move one IP packet each, with no header in front. Closing the
// device removes the adapter with its addresses and routes; reads and writes
// then fail with net::kClosed.
base::Result<std::shared_ptr<Device>> OpenDevice(std::string_view name, int queues);

}  // namespace tun
