#include "endpoint/server_url.h"

#include "base/fmt.h"
#include "url/url.h"

namespace endpoint {

bool validNetworkPath(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return true;
  if (path[0] != '/' || path.size() < 2 || path.size() > 33) return false;
  for (char c : path.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> ServerHost(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) return base::Fail(base::Errorf("server URL: %w", parsed.error()));
  const url::URL& u = *parsed;
  // The URL as messages show it: a password written into it is masked.
  const std::string shown = u.User && u.User->PasswordSet ? u.Redacted() : std::string(text);
  // A '#' or '?' with nothing after it still marks a fragment or a query:
  // refusing them keeps the URL exactly printable in a tunnel file, where
  // '#' starts a comment.
  bool acceptable = u.Scheme == "https" && !u.Host.empty() && !u.Hostname().empty() &&
                    validNetworkPath(u.Path) && !u.User && u.RawQuery.empty() && !u.ForceQuery &&
                    text.find('#') == std::string_view::npos && u.Opaque.empty() &&
                    u.EscapedPath() == u.Path;
  if (!acceptable) {
    return base::Fail(base::Errorf(
        "server URL %q: want https://host[:port] or https://host[:port]/<network>", shown));
  }
  // The host part ends in ":port" when a port is written; the port must be 1 to 65535.
  std::string_view host = u.Host;
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    unsigned value = 0;
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      value = value * 10 + unsigned(c - '0');
    }
    if (!ok || value < 1 || value > 65535) {
      return base::Fail(base::Errorf("server URL %q: bad port", shown));
    }
  }
  return std::string(u.Host);
}

std::string ServerPath(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) return "";
  std::string_view path = parsed->Path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

}  // namespace endpoint
