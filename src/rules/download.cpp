#include "rules/download.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "url/url.h"

namespace rules {
namespace {

// The URL as the user wrote it, unless it carries a password: then with the
// password hidden, since the text ends up in errors and logs.
std::string shown(std::string_view raw, const base::Result<url::URL>& u) {
  if (u && u->User && u->User->PasswordSet) return u->Redacted();
  return std::string(raw);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> Download(const base::Context& ctx, HTTPClient& client,
                                                 std::string_view rawURL, std::size_t limit) {
  auto u = url::Parse(rawURL);
  if (!u || !base::EqualFoldASCII(u->Scheme, "https") || u->Host.empty()) {
    return base::Fail(base::Errorf("%q: an https URL", shown(rawURL, u)));
  }
  // One byte more than the limit tells a body of exactly `limit` bytes from
  // a longer one.
  auto resp = client.Get(ctx, rawURL, limit + 1);
  if (!resp) return base::Fail(base::Errorf("downloading the list: %w", resp.error()));
  if (resp->StatusCode != 200) {
    return base::Fail(base::Errorf("downloading the list: %s", resp->Status));
  }
  if (resp->Body.size() > limit) {
    return base::Fail(base::Errorf("the list is larger than %d bytes", limit));
  }
  return std::move(resp->Body);
}

}  // namespace rules
