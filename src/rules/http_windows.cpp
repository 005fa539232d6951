// Downloading lists on Windows goes through WinHTTP, which comes with the
// Windows networking layers; until then every request fails plainly.
#include "rules/download.h"

namespace rules {
namespace {

class unavailableClient final : public HTTPClient {
 public:
  base::Result<Response> Get(const base::Context&, std::string_view, std::size_t) override {
    return base::Fail(base::Error("HTTPS downloads are not available on this platform yet"));
  }
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(std::string) {
  return std::make_shared<unavailableClient>();
}

}  // namespace rules
