// The Linux TUN device's own constructor, below OpenDevice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tun/tun.h"

namespace tun {

// A device over queue descriptors already attached to the TUN device `name`
// (non-blocking, one per queue), taking them over. OpenDevice makes its
// devices with it; tests hand it other descriptors to see what a device does
// when the system pushes back.
base::Result<std::shared_ptr<Device>> fromDescriptors(std::string name, std::vector<int> fds);

}  // namespace tun
