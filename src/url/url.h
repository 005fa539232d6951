// URLs: parsing into their parts and printing back, with the escaping rules of
// each part (path, user information, host, query, fragment).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace url {

// The user information of a URL: a name and an optional password.
struct Userinfo {
  std::string Username{};
  std::string Password{};
  bool PasswordSet = false;

  // "name" or "name:password", escaped for the user part of a URL.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

// A parsed URL, in the form
//   scheme://[userinfo@]host/path[?query][#fragment]
// or, for a scheme followed by something other than a slash,
//   scheme:opaque[?query][#fragment]
struct URL {
  std::string Scheme{};  // lower case
  std::string Opaque{};  // the text after "scheme:" when it does not start with '/'
  std::optional<Userinfo> User{};
  std::string Host{};  // "host" or "host:port" as written; "[IPv6%zone]:port" unescaped
  std::string Path{};  // unescaped
  // The escaped path as written, set only when it differs from the default escaping.
  std::string RawPath{};
  bool OmitHost = false;    // "scheme:/path": no "//" and so no authority at all
  bool ForceQuery = false;  // a '?' with nothing after it
  std::string RawQuery{};   // escaped, without the '?'
  std::string Fragment{};   // unescaped, without the '#'
  // The escaped fragment as written, set only when it differs from the default escaping.
  std::string RawFragment{};

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits after the host, empty when there are none.
  std::string Port() const;
  // The path escaped: RawPath when it is a valid escaping of Path, else the default escaping.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;

  // The URL as text. It holds the password: use Redacted for anything shown.
  std::string String() const;
  // String with a set password replaced by "xxxxx".
  std::string Redacted() const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "<url>": <what is wrong>`, with any password in the URL hidden.
base::Result<URL> Parse(std::string_view text);

// Escapes s to stand as one path segment ('/' escaped too).
std::string PathEscape(std::string_view s);
// Escapes s to stand as a query key or value (' ' becomes '+').
std::string QueryEscape(std::string_view s);
// The reverse of PathEscape and QueryEscape; a malformed %-escape fails.
base::Result<std::string> PathUnescape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace url
