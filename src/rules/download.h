// Fetching a prefix list or rule file over HTTPS, bounded in time (the
// caller's context) and in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rules {

// What a GET brought back.
struct Response {
  int StatusCode = 0;
  std::string Status;              // "200 OK": the code and the reason phrase
  std::vector<std::uint8_t> Body;  // at most the bytes asked for
};

// The one request Download makes, behind an interface so that tests and
// other platforms can put their own client in.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // GETs an https URL, following redirects to https URLs only, until ctx
  // ends. Reads at most maxBody bytes of the final response's body and
  // stops the transfer there. A failure of the exchange is an error; any
  // status is a response.
  virtual base::Result<Response> Get(const base::Context& ctx, std::string_view url,
                                     std::size_t maxBody) = 0;
};

// The platform's client: the system's trusted roots, or only the roots in
// caFile when it is given.
std::shared_ptr<HTTPClient> NewHTTPClient(std::string caFile = {});

// The daemon's limit on a downloaded list: 4 MiB.
inline constexpr std::size_t kDownloadLimit = 4 << 20;

// Fetches `url`, which must be https, with at most `limit` bytes of body.
// Fails with "%q: an https URL" before any request for any other URL,
// "downloading the list: ..." when the exchange fails or the status is not
// 200, and "the list is larger than %d bytes" past the limit.
base::Result<std::vector<std::uint8_t>> Download(const base::Context& ctx, HTTPClient& client,
                                                 std::string_view url, std::size_t limit);

}  // namespace rules
