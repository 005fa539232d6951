// What every transport's CONNECT-IP request is made of: the path under the
// server URL and the Basic credentials.
#pragma once

#include <string>
#include <string_view>

namespace client {

struct tunnelRequest {
  std::string_view server = {};    // the server URL; its network path prefixes the request path
  std::string_view host = {};      // host and optional port exactly as the URL gives them
  std::string_view client = {};    // client name for Basic authentication
  std::string_view password = {};  // may be empty

  // The server URL's path followed by the default CONNECT-IP URI template,
  // with the target and IP protocol left as wildcards: "/net/.well-known/masque/ip/*/*/".
  std::string path() const;
  // "Basic " followed by the standard base64 of client ":" password.
  std::string authorization() const;
};

}  // namespace client
