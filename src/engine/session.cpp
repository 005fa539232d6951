// One attempt of the engine: choosing the server address, dialing, setting
// up the device and running the session until something ends it, following
// the network when it moves.
#include <algorithm>
#include <charconv>

#include "base/fmt.h"
#include "engine/dns.h"
#include "engine/engine.h"
#include "engine/routes.h"
#include "url/url.h"

namespace engine {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxVisited = 5;  // the first URL and four moves
constexpr auto kDialTimeout = 30s;
constexpr auto kResolveTimeout = 10s;

std::string joinURLs(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& u : urls) {
    if (!out.empty()) out += " \u2192 ";
    out += u;
  }
  return out;
}

// A decimal port number up to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Parsing into an unsigned value rejects signs, the end check rejects trailing text such as
  // "443x", and overflow shows up in ec. Port 0 passes.
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

base::Result<serverName> serverHostPort(std::string_view serverURL) {
  auto u = url::Parse(serverURL);
  if (!u) return base::Fail(u.error());
  // A URL without a port means 443.
  const std::string portText = u->Port().empty() ? "443" : u->Port();
  const auto port = parsePort(portText);
  if (!port) return base::Fail(base::Errorf("server port %q", portText));
  return serverName{u->Hostname(), *port};
}

// Both checks run before the URL is added, so the messages can show the path so far and the
// refused URL separately. The list starts with the first server, so four moves fill it and a fifth
// fails.
base::Result<void> followMove(std::vector<std::string>& visited, const std::string& url) {
  if (std::find(visited.begin(), visited.end(), url) != visited.end()) {
    return base::Fail(
        base::Errorf("%w: back to %s (%s)", kTooManyRedirects, url, joinURLs(visited)));
  }
  if (visited.size() >= kMaxVisited) {
    return base::Fail(base::Errorf("%w: more than %d (%s \u2192 %s)", kTooManyRedirects,
                                   static_cast<int>(kMaxVisited - 1), joinURLs(visited), url));
  }
  visited.push_back(url);
  return base::Ok();
}

// Repeats session without any delay as long as it ends in a MovedError. The visited list lives for
// one call, so the limit starts afresh with each round of Run, whereas Dialer.Server keeps the new
// address for later rounds.
Engine::outcome Engine::runSession(const base::Context& ctx) {
  std::vector<std::string> visited{Dialer.Server};
  for (;;) {
    auto out = session(ctx);
    const auto* moved = out.err.As<client::MovedError>();
    if (moved == nullptr || ctx.Done()) return out;
    const std::string url = moved->URL;
    // The move error is replaced by kTooManyRedirects, on which Run gives up.
    if (auto r = followMove(visited, url); !r) return {out.established, r.error()};
    log_.Warn("the network moved; connecting to its new server",
              slog::String("from", Dialer.Server), slog::String("to", url));
    Dialer.Server = url;
    update([&](engine::Status& s) { s.MovedTo = url; });
  }
}

// The outcome's first field turns true once the dial has succeeded, even if applying the settings
// then fails; Run uses it to reset its backoff and to decide whether to repair.
Engine::outcome Engine::session(const base::Context& ctx) {
  auto t = target(ctx);
  if (!t) return {false, t.error()};
  update([&](engine::Status& s) {
    s.Server = t->server;
    s.Interface = t->iface;
  });

  auto dialed = [&] {
    // The time limit covers the dial alone; the session afterwards runs under ctx.
    auto [dctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
    auto r = dial(dctx, t->server, t->control);
    cancel();
    return r;
  }();
  if (!dialed) return {false, dialed.error()};
  std::shared_ptr<client::Session> s = std::move(*dialed);

  client::Config cfg = s->Config();
  // Drained before apply, not after it: a rule change that arrives while apply runs stays queued
  // and is handled in the loop below.
  reapply_.TryTake();
  const netip::Addr server = t->server.Addr();
  if (auto r = apply(ctx, server, cfg); !r) {
    (void)s->Close();
    return {true, r.error()};
  }

  const client::Transport transport = s->Transport();
  // Stored only after apply has succeeded, so the session cannot be found through path_.cur while
  // the device is still being set up.
  path_.cur.Store(std::make_shared<const packetPath::sessionBox>(
      packetPath::sessionBox{s, transport == client::Transport::H3}));
  update([&](engine::Status& st) {
    st.State = State::kConnected;
    st.Transport = std::string(transport.String());
    st.LastError.clear();
  });
  log_.Info("connected", slog::Any("server", t->server), slog::String("via", t->iface),
            slog::String("transport", transport.String()), slog::Any("addresses", cfg.Addresses),
            slog::Any("routes", installed_));
  logDNS(log_, cfg.DNS);

  base::Slot<base::Error> ended;
  // The thread holds its own copies of the session and device pointers, and its last act is to put
  // the reason toDevice returned into the slot.
  std::jthread receiver(
      [this, s, dev = dev_, ended]() mutable { ended.TryPut(path_.toDevice(*s, *dev)); });
  // Every way out but the receiver's own end: stop the session and wait for
  // the receiver to see it.
  auto end = [&](base::Error err) -> outcome {
    // The order matters: first the session is withdrawn from the packet path, then closing it
    // makes the receiver return, and only then can the join finish.
    path_.cur.Take();
    (void)s->Close();
    receiver.join();
    return {true, std::move(err)};
  };

  auto updates = s->Updates();
  for (;;) {
    // Being selected only means a source looked ready; cases 1 to 5 take the value themselves and
    // go round again when there is none.
    switch (base::Select(ctx, ended, redial_, updates, reapply_, repair_)) {
      case 0:
        return end(*ctx.Err());
      case 1:
        if (auto err = ended.TryTake()) {
          path_.cur.Take();
          (void)s->Close();
          receiver.join();
          return {true, base::Errorf("session ended: %w", *err)};
        }
        break;
      case 2:
        // Run answers this error by reconnecting at once, with the backoff reset.
        if (redial_.TryTake()) return end(kNetworkChanged);
        break;
      case 3:
        if (auto u = updates.TryTake()) {
          // The new addresses are sorted before comparing, so devAddrs_ has to be in prefix order
          // as well; a mere reordering by the server then changes nothing.
          if (sortedPrefixes(u->Addresses) != devAddrs_) {
            return end(base::Error("the server changed our addresses"));
          }
          // Only a configuration that was applied replaces cfg, which the rules case below applies
          // again.
          if (auto r = apply(ctx, server, *u); !r) return end(r.error());
          cfg = std::move(*u);
          log_.Info("routes updated", slog::Any("routes", installed_));
          logDNS(log_, cfg.DNS);
        }
        break;
      case 4:
        if (reapply_.TryTake()) {
          if (auto r = apply(ctx, server, cfg); !r) return end(r.error());
          log_.Info("routes updated for the rules", slog::Any("routes", installed_));
        }
        break;
      case 5:
        if (repair_.TryTake() && repairer_ != nullptr) repair(ctx);
        break;
    }
  }
}

// Returns the first candidate that Host->Protect accepts, so a later dial failure does not move on
// to the next address within this attempt. A literal address skips the resolver.
base::Result<Engine::serverTarget> Engine::target(const base::Context& ctx) {
  auto named = serverHostPort(Dialer.Server);
  if (!named) return base::Fail(named.error());
  const std::string& host = named->host;
  const std::uint16_t port = named->port;
  std::vector<netip::Addr> candidates;
  if (auto literal = netip::Addr::Parse(host)) {
    candidates.push_back(*literal);
  } else {
    auto found = lookup(ctx, host);
    if (!found) return base::Fail(found.error());
    candidates = std::move(*found);
  }

  std::optional<base::Error> last;
  for (const auto& candidate : candidates) {
    // An IPv4-mapped IPv6 address is turned into plain IPv4, so it is protected and dialed as
    // such.
    const netip::Addr a = candidate.Unmap();
    auto p = Host->Protect(ctx, a);
    if (!p) {
      // This error ends the search at once, and Run stops on it; after others the next candidate
      // is tried, and the last error is reported if none works.
      if (p.error().Is(kOnlyThroughTunnel)) return base::Fail(p.error());
      last = base::Errorf("no way to reach the server: %w", p.error());
      continue;
    }
    return serverTarget{netip::AddrPort(a, port), std::move(p->Control), std::move(p->Interface)};
  }
  if (last) return base::Fail(*last);
  return base::Fail(base::Errorf("%s has no address", host));
}

// Each successful answer is remembered per host, and a failed lookup falls back to it, so
// reconnecting can work while the resolver does not.
base::Result<std::vector<netip::Addr>> Engine::lookup(const base::Context& ctx,
                                                      const std::string& host) {
  auto found = [&] {
    auto [rctx, cancel] = base::WithTimeout(ctx, kResolveTimeout);
    auto r = Resolve(rctx, host);
    cancel();
    return r;
  }();
  // An empty answer is treated as a failure, so it neither overwrites the remembered addresses nor
  // reaches target as a success.
  if (found && found->empty()) found = base::Fail(base::Error("no addresses"));
  if (found) {
    lastAddrs_[host] = *found;
    return found;
  }
  if (auto it = lastAddrs_.find(host); it != lastAddrs_.end() && !it->second.empty()) {
    log_.Warn("looking up the server failed; using its last addresses",
              slog::String("server", host), slog::Any("addresses", it->second),
              slog::Any("error", found.error()));
    return it->second;
  }
  return base::Fail(base::Errorf("resolving %s: %w", host, found.error()));
}

}  // namespace engine
