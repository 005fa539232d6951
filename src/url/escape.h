// %-escaping of the parts of a URL. Each part has its own set of characters
// that stand as they are.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace url::detail {

enum class Part {
  path,          // a whole path: only '?' among the reserved characters is escaped
  pathSegment,   // one segment: '/', ';', ',' and '?' are escaped too
  host,          // a host, with ":port" and IPv6 brackets; only non-ASCII may be %-escaped
  zone,          // the zone of an IPv6 literal, after "%25"
  userPassword,  // user name or password
  queryComponent,
  fragment,
};

bool shouldEscape(unsigned char c, Part part);
std::string escape(std::string_view s, Part part);
// Undoes escape. Fails on a malformed or (in a host) disallowed %-escape, and
// on characters a host cannot hold.
base::Result<std::string> unescape(std::string_view s, Part part);
// Whether s is acceptable as the escaped form of a path or fragment: no
// character that would need escaping, apart from '%' escapes and the
// sub-delimiters.
bool validEncoded(std::string_view s, Part part);

}  // namespace url::detail
