/*
 * Parses URL text into a URL by cutting pieces off in a fixed order: fragment, scheme, query,
 * authority, and what remains is the path. The pieces are views into the caller's text until they
 * are unescaped or copied into the URL. Each step returns the first error it meets, and Parse then
 * drops the partly filled URL and reports the error with the text, passed through redact. Path and
 * fragment keep their original spelling only where escaping the decoded form would not reproduce
 * it.
 */
#include <algorithm>

#include "base/fmt.h"
#include "netip/netip.h"
#include "url/escape.h"
#include "url/url.h"

namespace url {

namespace {

using detail::Part;

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Splits "scheme:rest". A text whose first ':' is not preceded by a valid
// scheme has no scheme at all; one that starts with ':' is an error.
base::Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so "1a:b" is returned whole with an empty scheme;
      // parseInto then rejects it for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::Error("missing protocol scheme"));
      return std::pair(s.substr(0, i), s.substr(i + 1));
    }
    break;
  }
  return std::pair(std::string_view(), s);
}

// An empty text, or ':' followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // A lone ':' passes as well, so "host:" is accepted and keeps its colon.
  return port[0] == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Returns the host with its port still attached and its escapes undone. For "[fe80::1%25eth0]:80"
// the address "fe80::1" and the zone "%25eth0" are decoded separately, since a zone allows more
// escapes, and the result is "[fe80::1%eth0]:80".
base::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::Error("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return base::Fail(base::Errorf("invalid port %q after host", colonPort));
    }
    std::string_view literal = host.substr(1, close - 1);
    std::string out = "[";
    std::size_t zone = literal.find("%25");
    auto addr = detail::unescape(literal.substr(0, zone), Part::host);
    if (!addr) return base::Fail(addr.error());
    out += *addr;
    if (zone != std::string_view::npos) {
      auto z = detail::unescape(literal.substr(zone), Part::zone);
      if (!z) return base::Fail(z.error());
      out += *z;
    }
    // Skips the '[' already in out; the closing bracket and port are added only after this check.
    auto ip = netip::Addr::Parse(std::string_view(out).substr(1));
    if (!ip || !ip->Is6()) {
      return base::Fail(base::Errorf("invalid IPv6 address %q in host", host.substr(0, close + 1)));
    }
    out += ']';
    out += colonPort;
    return out;
  }
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return base::Fail(base::Errorf("invalid port %q after host", host.substr(colon)));
    }
    // The last colon was taken as the port's, so any earlier one is an error: in "::1" the tail
    // ":1" looks like a port, and the first colon is caught here.
    if (host.substr(0, colon).find(':') != std::string_view::npos) {
      return base::Fail(
          base::Errorf("unexpected colon in host %q (an IPv6 address needs brackets)", host));
    }
  }
  // unescape lets brackets through in a host, so they have to be refused here.
  if (std::size_t b = host.find_first_of("[]"); b != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid character %q in host name", host.substr(b, 1)));
  }
  return detail::unescape(host, Part::host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // '@' is allowed because the authority is split at its last '@': "a@b@host" has the user
    // "a@b". For '%' only the character is accepted here; unescape checks the digits.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

base::Result<Userinfo> parseUserinfo(std::string_view s) {
  if (!validUserinfo(s)) return base::Fail(base::Error("invalid userinfo"));
  Userinfo u;
  // The first colon ends the name, so "a:b:c" has the password "b:c". "a:" sets PasswordSet with
  // an empty password, unlike "a".
  std::size_t colon = s.find(':');
  auto name = detail::unescape(s.substr(0, colon), Part::userPassword);
  if (!name) return base::Fail(name.error());
  u.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = detail::unescape(s.substr(colon + 1), Part::userPassword);
    if (!password) return base::Fail(password.error());
    u.Password = std::move(*password);
    u.PasswordSet = true;
  }
  return u;
}

// The authority is "[userinfo@]host[:port]"; the last '@' ends the user part.
base::Result<void> parseAuthority(std::string_view authority, URL& u) {
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return base::Fail(host.error());
  u.Host = std::move(*host);
  if (at != std::string_view::npos) {
    auto user = parseUserinfo(authority.substr(0, at));
    if (!user) return base::Fail(user.error());
    u.User = std::move(*user);
  }
  return base::Ok();
}

base::Result<void> setPath(std::string_view escaped, URL& u) {
  auto path = detail::unescape(escaped, Part::path);
  if (!path) return base::Fail(path.error());
  u.Path = std::move(*path);
  // "/a%20b" is what escape makes of "/a b", so RawPath stays empty. "/a%2Fb" decodes to "/a/b",
  // which escapes to itself, so the original must be kept or the difference is lost.
  if (detail::escape(u.Path, Part::path) != escaped) u.RawPath = escaped;
  return base::Ok();
}

base::Result<void> setFragment(std::string_view escaped, URL& u) {
  auto fragment = detail::unescape(escaped, Part::fragment);
  if (!fragment) return base::Fail(fragment.error());
  u.Fragment = std::move(*fragment);
  if (detail::escape(u.Fragment, Part::fragment) != escaped) u.RawFragment = escaped;
  return base::Ok();
}

base::Result<void> parseInto(std::string_view text, URL& u) {
  // Runs on the text before decoding, so a control character written as an escape, such as "%0A"
  // in a path, is not caught by it.
  if (hasControlByte(text)) return base::Fail(base::Error("invalid control character in URL"));
  // The fragment goes first, so a '?' or ':' after the '#' is not taken for a query or scheme.
  std::size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (rest == "*") {
    u.Path = "*";
  } else {
    auto scheme = splitScheme(rest);
    if (!scheme) return base::Fail(scheme.error());
    u.Scheme = scheme->first;
    std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    rest = scheme->second;

    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
      // A '?' with nothing after it leaves RawQuery empty; the flag lets String write the '?'
      // again.
      if (question == rest.size() - 1) {
        u.ForceQuery = true;
      } else {
        u.RawQuery = rest.substr(question + 1);
      }
      // Cut before the colon test below, so "a?b:c" is a valid relative path with a query.
      rest = rest.substr(0, question);
    }

    if (!rest.starts_with('/')) {
      if (!u.Scheme.empty()) {
        // A scheme followed by something other than a path: an opaque URL
        // such as "mailto:someone@example.com".
        u.Opaque = rest;
        // Leaves nothing for the authority and path steps, so an opaque URL has an empty Path.
        rest = {};
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        // It would read as a scheme.
        return base::Fail(base::Error("first path segment in URL cannot contain colon"));
      }
    }
    if (rest.starts_with("//") && (!u.Scheme.empty() || !rest.starts_with("///"))) {
      std::string_view authority = rest.substr(2);
      std::size_t slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
      if (auto r = parseAuthority(authority.substr(0, slash), u); !r) return r;
    } else if (!u.Scheme.empty() && rest.starts_with('/')) {
      // Remembers that "file:/p" had no "//", so that String does not add it.
      u.OmitHost = true;
    }
    if (auto r = setPath(rest, u); !r) return r;
  }
  // A '#' at the very end sets no fragment and is dropped.
  if (hash != std::string_view::npos && hash + 1 < text.size()) {
    if (auto r = setFragment(text.substr(hash + 1), u); !r) return r;
  }
  return base::Ok();
}

// The text with the password of its user part, if any, replaced.
std::string redact(std::string_view text) {
  std::size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  start += 2;
  std::size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end - start);
  // The last '@', as in parseAuthority, so a password that contains '@' is replaced whole.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.find(':');
  // A colon after the '@' belongs to the port, as in "u@h:80", and there is no password to
  // replace.
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

}  // namespace

base::Result<URL> Parse(std::string_view text) {
  URL u;
  if (auto r = parseInto(text, u); !r) {
    return base::Fail(base::Errorf("parse %q: %w", redact(text), r.error()));
  }
  return u;
}

}  // namespace url
