/*
 * Checks a configuration field by field and stops at the first problem, with a message that names
 * the section and key. Several checks go beyond validity: they refuse line breaks, '#' or outer
 * blanks that a line-based tunnel file could not carry. CAFiles are judged by their path text
 * alone, while CAData entries are parsed as certificates.
 */
#include "base/fmt.h"
#include "base/strings.h"
#include "conf/conf.h"
#include "conf/x509.h"
#include "endpoint/server_url.h"

namespace conf {
namespace {

using base::Errorf;
using base::Fail;

bool hasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool untrimmed(std::string_view s) {
  return base::TrimSpace(s) != s;
}

}  // namespace

base::Result<void> Config::Validate() const {
  // An empty Name passes, so a configuration can be checked before it is named.
  if (!Name.empty() && !ValidName(Name)) return Fail(Errorf("%q is not a valid tunnel name", Name));
  if (URL.empty()) return Fail(base::Error("[Server] URL is required"));
  if (auto host = endpoint::ServerHost(URL); !host) {
    return Fail(Errorf("[Server] URL: %v", host.error()));
  }
  if (Client.empty()) return Fail(base::Error("[Server] Client is required"));
  if (hasAny(Client, ":\r\n")) return Fail(base::Error("[Server] Client must not contain ':'"));
  // A '#' would start a comment and blanks at either end would be trimmed
  // when the printed file is read again: the name must survive that.
  if (hasAny(Client, "#") || untrimmed(Client)) {
    return Fail(base::Error("[Server] Client must not contain '#' or start or end with spaces"));
  }
  if (hasAny(Password, "\r\n") || untrimmed(Password)) {
    return Fail(base::Error("[Server] Password must not start or end with spaces"));
  }
  // 0 passes as well as the range: 1280 is accepted, 1279 is not.
  if (MTU != 0 && (MTU < 1280 || MTU > 65535)) {
    return Fail(Errorf("[Interface] MTU %d: want 1280 to 65535", MTU));
  }
  if (Queues < 0 || Queues > 256)
    return Fail(Errorf("[Interface] Queues %d: want 1 to 256", Queues));
  if (hasAny(BindInterface, "#\r\n") || untrimmed(BindInterface)) {
    return Fail(Errorf("[Interface] BindInterface %q", BindInterface));
  }
  if (NoDNS && !DNS.empty())
    return Fail(base::Error("[Interface] DNS: off, or addresses, not both"));
  for (const netip::Addr& a : DNS) {
    // An address with a zone, such as fe80::1%eth0, is refused.
    if (!a.IsValid() || !a.Zone().empty()) return Fail(Errorf("[Interface] DNS: %s", a));
  }
  // The value goes to text and back, so one whose text ParseTransport rejects fails here.
  if (auto t = endpoint::ParseTransport(Transport.String()); !t) {
    return Fail(Errorf("[Server] Transport: %v", t.error()));
  }
  for (const std::string& f : CAFiles) {
    if (f.empty() || hasAny(f, "#\r\n") || untrimmed(f)) return Fail(Errorf("[Server] CA %q", f));
  }
  for (std::size_t i = 0; i < CAData.size(); i++) {
    if (auto ok = checkCertificateDER(CAData[i]); !ok) {
      // Entries are counted from 1 in messages: index 0 is reported as "CAData 1".
      return Fail(Errorf("[Server] CAData %d: %v", i + 1, ok.error()));
    }
  }
  for (const netip::Prefix& p : AllowedRoutes) {
    if (!p.IsValid() || p.Masked() != p) return Fail(Errorf("[Server] AllowedRoutes: %s", p));
  }
  return base::Ok();
}

}  // namespace conf
