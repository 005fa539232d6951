/*
 * Derives the request path and the Basic credentials from the server URL and the login.
 */
#include "client/request.h"

#include "base/base64.h"
#include "endpoint/server_url.h"

namespace client {

std::string tunnelRequest::path() const {
  return endpoint::ServerPath(server) + "/.well-known/masque/ip/*/*/";
}

std::string tunnelRequest::authorization() const {
  std::string credentials;
  credentials.reserve(client.size() + 1 + password.size());
  // Client "user" with an empty password gives "user:", which is sent as "dXNlcjo=".
  credentials.append(client).append(":").append(password);
  return "Basic " + base::Base64Encode(credentials);
}

}  // namespace client
