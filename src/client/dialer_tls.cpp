#include "client/context_action.h"
#include "client/dialer.h"
#include "url/url.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// Keep-alive of the outer TCP connections: a dead path is noticed within
// about half a minute of silence.
constexpr net::KeepAlive kKeepAlive{.Enable = true, .Idle = 15s, .Interval = 5s, .Count = 3};

}  // namespace

tls::Config Dialer::tlsConfig(std::string_view host, bool forQUIC, std::vector<std::string> alpn) {
  tls::Config c = TLSConfig.value_or(tls::Config{});
  if (c.ServerName.empty()) {
    url::URL u;
    u.Host = std::string(host);
    c.ServerName = u.Hostname();
  }
  c.NextProtos = std::move(alpn);
  if (!c.Cache) {
    std::call_once(cacheOnce_, [this] {
      quicCache_ = std::make_shared<tls::SessionCache>(kSessionCacheSize);
      tcpCache_ = std::make_shared<tls::SessionCache>(kSessionCacheSize);
    });
    c.Cache = forQUIC ? quicCache_ : tcpCache_;
  }
  return c;
}

base::Result<std::unique_ptr<tls::Conn>> Dialer::connectTLS(const base::Context& ctx,
                                                            std::string_view host,
                                                            std::vector<std::string> alpn) {
  net::Dialer d{.Control = Control, .KeepAlive = kKeepAlive};
  auto raw = d.DialTCP(ctx, Addr);
  if (!raw) return base::Fail(raw.error());
  auto conn = tls::Conn::Client(std::move(*raw), tlsConfig(host, false, std::move(alpn)));
  if (!conn) return base::Fail(conn.error());

  tls::Conn& c = **conn;
  if (auto deadline = ctx.Deadline()) c.SetDeadline(*deadline);
  base::Result<void> hs;
  {
    contextAction cancel(ctx, [&c] { c.SetDeadline(net::Clock::now()); });
    hs = c.Handshake();
  }
  if (!hs) {
    // The connection goes with its TCP connection when conn is dropped.
    // The connection's deadline is the context's own, and it can pass just
    // before the context's timer marks the context as ended.
    if (auto err = base::ErrOrPastDeadline(ctx)) return base::Fail(*err);
    return base::Fail(hs.error());
  }
  c.SetDeadline(net::kNoDeadline);
  return conn;
}

}  // namespace client
