// The Windows adapter over the layer-3 driver is not built yet: opening a
// device reports so.
#include "tun/open.h"

namespace tun {

base::Result<std::shared_ptr<Device>> OpenDevice(std::string_view, int) {
  return base::Fail(base::Error("tun: the Windows adapter is not supported by this build"));
}

}  // namespace tun
