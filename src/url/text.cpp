#include "url/escape.h"
#include "url/url.h"

namespace url {

namespace {

using detail::Part;

// Host and port of "host:port", "[v6]:port" or "host"; the port is empty
// when the text ends in no ":digits".
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// The escaped text when it is a valid escaping of `plain`, else the default escaping.
std::string preferRaw(const std::string& raw, const std::string& plain, Part part) {
  if (!raw.empty() && detail::validEncoded(raw, part)) {
    auto decoded = detail::unescape(raw, part);
    if (decoded && *decoded == plain) return raw;
  }
  return detail::escape(plain, part);
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = detail::escape(Username, Part::userPassword);
  if (PasswordSet) {
    out += ':';
    out += detail::escape(Password, Part::userPassword);
  }
  return out;
}

std::string URL::Hostname() const {
  return std::string(splitHostPort(Host).first);
}

std::string URL::Port() const {
  return std::string(splitHostPort(Host).second);
}

std::string URL::EscapedPath() const {
  if (RawPath.empty() && Path == "*") return "*";
  return preferRaw(RawPath, Path, Part::path);
}

std::string URL::EscapedFragment() const {
  return preferRaw(RawFragment, Fragment, Part::fragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    bool authority = false;
    if ((!Scheme.empty() || !Host.empty() || User) && !(OmitHost && Host.empty() && !User)) {
      if (!Host.empty() || !Path.empty() || User) {
        out += "//";
        authority = true;
      }
      if (User) {
        out += User->String();
        out += '@';
      }
      out += detail::escape(Host, Part::host);
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A colon in the first segment of a relative path would read as a scheme.
      for (std::size_t i = 0; i < path.size() && path[i] != '/'; i++) {
        if (path[i] == ':') path.replace(i, 1, "%3A");
      }
    }
    if (!authority && path.starts_with("//") && !(Scheme.empty() && path.starts_with("///"))) {
      // Without an authority in front, "//" would start one: escape the second
      // slash. A relative "///" stays a path as it is.
      path.replace(1, 1, "%2F");
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet) return String();
  URL copy = *this;
  copy.User->Password = "xxxxx";
  return copy.String();
}

std::string PathEscape(std::string_view s) {
  return detail::escape(s, Part::pathSegment);
}

std::string QueryEscape(std::string_view s) {
  return detail::escape(s, Part::queryComponent);
}

base::Result<std::string> PathUnescape(std::string_view s) {
  return detail::unescape(s, Part::pathSegment);
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  return detail::unescape(s, Part::queryComponent);
}

}  // namespace url
