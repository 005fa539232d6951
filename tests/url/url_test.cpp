#include "url/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace url {

void PrintTo(const URL& u, std::ostream* os) {
  *os << "{Scheme=" << u.Scheme << " Opaque=" << u.Opaque;
  if (u.User)
    *os << " User=" << u.User->Username << ":" << u.User->Password << ":" << u.User->PasswordSet;
  *os << " Host=" << u.Host << " Path=" << u.Path << " RawPath=" << u.RawPath
      << " OmitHost=" << u.OmitHost << " ForceQuery=" << u.ForceQuery << " RawQuery=" << u.RawQuery
      << " Fragment=" << u.Fragment << " RawFragment=" << u.RawFragment << "}";
}

namespace {

URL MustParse(std::string_view s) {
  auto u = Parse(s);
  EXPECT_TRUE(u.has_value()) << s << ": " << u.error().Message();
  return u.value_or(URL());
}

Userinfo User(std::string name) {
  return Userinfo{std::move(name), "", false};
}
Userinfo UserPassword(std::string name, std::string password) {
  return Userinfo{std::move(name), std::move(password), true};
}

TEST(URLParse, Parts) {
  struct Case {
    std::string in;
    URL want;
    std::string text;  // String() when it differs from the input
  } cases[] = {
      {"https://example.com", {.Scheme = "https", .Host = "example.com"}, ""},
      {"HTTPS://Example.COM:8443/net/",
       {.Scheme = "https", .Host = "Example.COM:8443", .Path = "/net/"},
       "https://Example.COM:8443/net/"},
      {"https://[2001:db8::1]:443/a",
       {.Scheme = "https", .Host = "[2001:db8::1]:443", .Path = "/a"},
       ""},
      {"https://[fe80::1%25en0]/", {.Scheme = "https", .Host = "[fe80::1%en0]", .Path = "/"}, ""},
      {"https://[fe80::1%25en%200]:80/",
       {.Scheme = "https", .Host = "[fe80::1%en 0]:80", .Path = "/"},
       ""},
      {"https://user:p%40ss@host/",
       {.Scheme = "https", .User = UserPassword("user", "p@ss"), .Host = "host", .Path = "/"},
       ""},
      {"https://user:@host",
       {.Scheme = "https", .User = UserPassword("user", ""), .Host = "host"},
       ""},
      {"https://a@b@host",
       {.Scheme = "https", .User = User("a@b"), .Host = "host"},
       "https://a%40b@host"},
      {"http://host/a%20b/c%2Fd",
       {.Scheme = "http", .Host = "host", .Path = "/a b/c/d", .RawPath = "/a%20b/c%2Fd"},
       ""},
      {"http://host/a b",
       {.Scheme = "http", .Host = "host", .Path = "/a b", .RawPath = "/a b"},
       "http://host/a%20b"},
      {"http://host/%7Efoo",
       {.Scheme = "http", .Host = "host", .Path = "/~foo", .RawPath = "/%7Efoo"},
       ""},
      {"http://host/?", {.Scheme = "http", .Host = "host", .Path = "/", .ForceQuery = true}, ""},
      {"http://host/?a=1&b=%20",
       {.Scheme = "http", .Host = "host", .Path = "/", .RawQuery = "a=1&b=%20"},
       ""},
      {"http://host/??", {.Scheme = "http", .Host = "host", .Path = "/", .RawQuery = "?"}, ""},
      {"http://host/#frag%20ment",
       {.Scheme = "http", .Host = "host", .Path = "/", .Fragment = "frag ment"},
       ""},
      {"http://host/#a#b",
       {.Scheme = "http", .Host = "host", .Path = "/", .Fragment = "a#b", .RawFragment = "a#b"},
       "http://host/#a%23b"},
      {"http://host/#", {.Scheme = "http", .Host = "host", .Path = "/"}, "http://host/"},
      {"mailto:someone@example.com", {.Scheme = "mailto", .Opaque = "someone@example.com"}, ""},
      {"urn:a:b?q", {.Scheme = "urn", .Opaque = "a:b", .RawQuery = "q"}, ""},
      {"file:/etc/hosts", {.Scheme = "file", .Path = "/etc/hosts", .OmitHost = true}, ""},
      {"file:///etc/hosts", {.Scheme = "file", .Path = "/etc/hosts"}, ""},
      {"http://host:/", {.Scheme = "http", .Host = "host:", .Path = "/"}, ""},
      {"//host/p", {.Host = "host", .Path = "/p"}, ""},
      {"///p", {.Path = "///p"}, ""},
      {"/a/b:c", {.Path = "/a/b:c"}, ""},
      {"a/b", {.Path = "a/b"}, ""},
      {"1http/x", {.Path = "1http/x"}, ""},
      {"", {}, ""},
      {"*", {.Path = "*"}, ""},
      {"/%2Fx", {.Path = "//x", .RawPath = "/%2Fx"}, ""},
      {"a`%3a", {.Path = "a`:", .RawPath = "a`%3a"}, "a%60%3A"},  // colon stays escaped
      {"http://xn--bcher-kva.example/",
       {.Scheme = "http", .Host = "xn--bcher-kva.example", .Path = "/"},
       ""},
      {"http://b%C3%BCcher/",
       {.Scheme = "http",
        .Host = "b\xC3\xBC"
                "cher",
        .Path = "/"},
       ""},
  };
  for (const auto& c : cases) {
    URL u = MustParse(c.in);
    EXPECT_EQ(u, c.want) << c.in << " -> " << u.String();
    EXPECT_EQ(u.String(), c.text.empty() ? c.in : c.text) << c.in;
    EXPECT_EQ(MustParse(u.String()).String(), u.String()) << c.in;
  }
}

TEST(URLParse, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c", ""},  // opaque, valid
      {"x:y", ""},
      {"a/b:c", ""},
      {"ab:c/d", ""},
      {"./a:b", ""},
      {"a:b", ""},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://host\n/", R"(parse "http://host\n/": invalid control character in URL)"},
      {"http://host/\x7f", R"(parse "http://host/\x7f": invalid control character in URL)"},
      {"http://host:x/", R"(parse "http://host:x/": invalid port ":x" after host)"},
      {"http://host:80:80/",
       R"(parse "http://host:80:80/": unexpected colon in host "host:80:80" (an IPv6 address )"
       R"(needs brackets))"},
      {"http://::1/", R"(parse "http://::1/": unexpected colon in host "::1" (an IPv6 address )"
                      R"(needs brackets))"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:8x/", R"(parse "http://[::1]:8x/": invalid port ":8x" after host)"},
      {"http://[1.2.3.4]/",
       R"(parse "http://[1.2.3.4]/": invalid IPv6 address "[1.2.3.4]" in host)"},
      {"http://[1::2::3]/",
       R"(parse "http://[1::2::3]/": invalid IPv6 address "[1::2::3]" in host)"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://[fe80::1%25]/", R"(parse "http://[fe80::1%25]/": invalid IPv6 address )"
                               R"("[fe80::1%25]" in host)"},
      {"http://[fe80::1%25a%2Fb]/",
       R"(parse "http://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
      {"http://ho%41st/", R"(parse "http://ho%41st/": invalid URL escape "%41")"},
      {"http://ho st/", R"(parse "http://ho st/": invalid character " " in host name)"},
      {"http://h]st/", R"(parse "http://h]st/": invalid character "]" in host name)"},
      {"http://h<st/", R"(parse "http://h<st/": invalid character "<" in host name)"},
      {"http://host/%zz", R"(parse "http://host/%zz": invalid URL escape "%zz")"},
      {"http://host/%4", R"(parse "http://host/%4": invalid URL escape "%4")"},
      {"http://host/#%", R"(parse "http://host/#%": invalid URL escape "%")"},
      {"http://us er@host/", R"(parse "http://us er@host/": invalid userinfo)"},
      {"http://user:secret@ho st/", R"(parse "http://user:xxxxx@ho st/": invalid character " " )"
                                    R"(in host name)"},
      {"http://user:sec%zzret@host/", R"(parse "http://user:xxxxx@host/": invalid URL escape )"
                                      R"("%zz")"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.in << " gave " << u->String();
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(URL, HostnameAndPort) {
  struct Case {
    std::string in, hostname, port;
  } cases[] = {
      {"https://example.com", "example.com", ""},
      {"https://example.com:8443/x", "example.com", "8443"},
      {"https://example.com:/x", "example.com", ""},
      {"https://[2001:db8::1]/", "2001:db8::1", ""},
      {"https://[2001:db8::1]:443/", "2001:db8::1", "443"},
      {"https://[fe80::1%25eth0]:443/", "fe80::1%eth0", "443"},
      {"https://192.0.2.1:0", "192.0.2.1", "0"},
      {"https://:443/", "", "443"},
      {"https://user@/", "", ""},
  };
  for (const auto& c : cases) {
    URL u = MustParse(c.in);
    EXPECT_EQ(u.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.Port(), c.port) << c.in;
  }
}

TEST(URL, StringOfBuiltURLs) {
  struct Case {
    URL u;
    std::string want;
  } cases[] = {
      {{.Path = "a:b/c:d"}, "a%3Ab/c:d"},
      {{.Path = "//x"}, "/%2Fx"},
      {{.Scheme = "s", .Path = "//x", .OmitHost = true}, "s:/%2Fx"},
      {{.Scheme = "https", .Host = "h", .Path = "a"}, "https://h/a"},
      {{.Scheme = "https", .Host = "[fe80::1%eth0]:80", .Path = "/"},
       "https://[fe80::1%25eth0]:80/"},
      {{.Scheme = "https", .User = UserPassword("a:b", "c/d"), .Host = "h"},
       "https://a%3Ab:c%2Fd@h"},
      {{.Path = "/a?b#c"}, "/a%3Fb%23c"},
      {{.Path = "/p", .RawPath = "/%70"}, "/%70"},
      {{.Path = "/p", .RawPath = "/%71"}, "/p"},  // RawPath that does not match Path is ignored
      {{.Path = "/a b", .RawPath = "/a b"}, "/a%20b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.u.String(), c.want);
    if (c.u.Host.empty()) {
      EXPECT_EQ(MustParse(c.want).Path, c.u.Path) << c.want;
    }
  }
}

TEST(URL, RedactedHidesPassword) {
  URL u = MustParse("https://user:secret@host/");
  EXPECT_EQ(u.Redacted(), "https://user:xxxxx@host/");
  EXPECT_EQ(u.User->Password, "secret");
  EXPECT_EQ(MustParse("https://user@host/").Redacted(), "https://user@host/");
}

TEST(URLEscape, PathAndQuery) {
  EXPECT_EQ(PathEscape("a b/c;d,e?f&g=h+i:j@k~"), "a%20b%2Fc%3Bd%2Ce%3Ff&g=h+i:j@k~");
  EXPECT_EQ(QueryEscape("a b/c&d=e+f\xff"), "a+b%2Fc%26d%3De%2Bf%FF");
  EXPECT_EQ(QueryUnescape("a+b%2Fc%26").value(), "a b/c&");
  EXPECT_EQ(PathUnescape("a+b%2Fc").value(), "a+b/c");
  EXPECT_EQ(PathUnescape("a%2").error().Message(), R"(invalid URL escape "%2")");
  for (std::string s : {std::string("any \x01\xff/?#%+ text"), std::string()}) {
    EXPECT_EQ(PathUnescape(PathEscape(s)).value(), s);
    EXPECT_EQ(QueryUnescape(QueryEscape(s)).value(), s);
  }
}

}  // namespace
}  // namespace url
