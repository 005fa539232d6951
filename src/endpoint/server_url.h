// The form of a server URL: https://host[:port] with at most one path
// segment naming the network.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace endpoint {

// The host and port exactly as written in an acceptable server URL (an IPv6
// literal keeps its brackets), or why the URL is not acceptable.
base::Result<std::string> ServerHost(std::string_view url);

// The URL's path without trailing slashes; empty when the URL does not parse.
std::string ServerPath(std::string_view url);

// True for "", "/", "/name" and "/name/" where name is 1 to 32 of a-z 0-9 - _.
bool validNetworkPath(std::string_view path);

}  // namespace endpoint
