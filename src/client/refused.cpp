/*
 * Turns a refused response into an error: a 308 to a usable server URL reports the new place,
 * everything else wraps kRefused with the status.
 */
#include "base/fmt.h"
#include "client/session.h"
#include "endpoint/server_url.h"

namespace client {

const base::Error kRefused("the server answered like a website: wrong credentials, user or URL");

base::Error NewMovedError(std::string url) {
  MovedError m{std::move(url)};
  // Built first, because m is moved from in the next line.
  std::string message = m.String();
  return base::Error::WithDetail(std::move(message), std::move(m));
}

base::Error refused(int status, std::string_view moved) {
  if (status == 308 && !moved.empty() && endpoint::ServerHost(moved)) {
    return NewMovedError(std::string(moved));
  }
  return base::Errorf("%w (status %d)", kRefused, status);
}

}  // namespace client
