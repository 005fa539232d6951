#include "confstore/sealer.h"

namespace confstore {

namespace {

// Tunnel files are sealed with the system's data-protection API on this
// platform, which this build does not have yet; the store refuses to write
// or read them rather than keep them in the clear.
class unsupportedSealer final : public Sealer {
 public:
  base::Result<std::string> Seal(std::string_view) const override { return fail(); }
  base::Result<std::string> Unseal(std::string_view) const override { return fail(); }

 private:
  static base::Result<std::string> fail() {
    return base::Fail(base::Error("sealing tunnel files is not supported by this build"));
  }
};

}  // namespace

std::shared_ptr<const Sealer> PlatformSealer(const std::string&) {
  return std::make_shared<unsupportedSealer>();
}

}  // namespace confstore
