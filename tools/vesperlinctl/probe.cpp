/*
 * Dials one session to a tunnel file's server, gathers what the server assigned into a report, and
 * can ping through that session before printing. ProbeCommand parses the arguments for RunProbe,
 * which loads the file, calls Connect, prints the session part, pings and turns the report into an
 * exit status. Connect resolves, dials and follows moves in a loop, then starts a Receiver and
 * computes the routes with the engine's own functions. The Receiver's task reads the session, and
 * the handler it shares with SetHandler is guarded by a mutex. Dropping the Receiver closes the
 * session, so it has to outlive the ping.
 */
#include "vesperlinctl/probe.h"

#include "base/fmt.h"
#include "client/dialer.h"
#include "engine/settings.h"
#include "slog/slog.h"

namespace vesperlinctl {

namespace {

// The server's address the way the engine chooses it: an IP literal as it
// is, else the first address the resolver gives.
base::Result<netip::AddrPort> serverAddress(const base::Context& ctx, const std::string& url,
                                            const ProbeOptions& o) {
  auto named = engine::serverHostPort(url);
  if (!named) return base::Fail(named.error());
  if (auto literal = netip::Addr::Parse(named->host)) {
    return netip::AddrPort(literal->Unmap(), named->port);
  }
  auto found = o.Resolve ? o.Resolve(ctx, named->host) : engine::LookupIP(ctx, named->host);
  // A lookup that succeeds with an empty list is made a failure here, because front() below needs
  // an element.
  if (found && found->empty()) found = base::Fail(base::Error("no addresses"));
  if (!found) return base::Fail(base::Errorf("resolving %s: %w", named->host, found.error()));
  return netip::AddrPort(found->front().Unmap(), named->port);
}

// The routes the engine would install for this assignment and tunnel file.
base::Result<std::vector<netip::Prefix>> installedRoutes(const conf::Config& cfg,
                                                         const netip::Addr& server,
                                                         const client::Config& a) {
  auto s = engine::settingsForAssignment(server, a,
                                         {.AllowedRoutes = cfg.AllowedRoutes,
                                          .NativeRuleRoutes = std::nullopt,
                                          .NoServerRoutes = cfg.NoServerRoutes,
                                          .MTU = cfg.MTU,
                                          .NoDNS = cfg.NoDNS,
                                          .OwnDNS = cfg.DNS},
                                         slog::Discard());
  if (!s) return base::Fail(s.error());
  return std::move(s->Routes);
}

// The session's assignment once its DNS offer is in. Readiness needs only
// addresses and routes, so DNS servers may come as an update just after it
// (a server may send them last; an HTTP/3 session reads each kind of capsule
// on a task of its own); wait for them at most `wait`.
client::Config settled(const base::Context& ctx, client::Session& s,
                       std::chrono::nanoseconds wait) {
  client::Config c = s.Config();
  auto updates = s.Updates();
  auto [wctx, cancel] = base::WithTimeout(ctx, wait);
  // Each update replaces the whole assignment. If the time runs out or the updates end first, the
  // latest one is returned without an error, so a server that offers no DNS can cost the full
  // wait.
  while (c.DNS.empty()) {
    auto next = updates.Take(wctx);
    if (!next) break;
    c = std::move(*next);
  }
  cancel();
  return c;
}

}  // namespace

Receiver::Receiver(std::shared_ptr<client::Session> s) : session_(std::move(s)) {
  task_ = std::jthread([this] {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = session_->ReadPacket(buf);
      if (!n) return;
      // The lock is held while the handler runs, which is how SetHandler can promise that the old
      // one has finished. A handler must therefore not call SetHandler, and must copy what it
      // keeps, since the next read reuses buf.
      std::lock_guard lock(mu_);
      if (handler_) handler_(std::span(buf.data(), *n));
    }
  });
}

// Closing comes first because the task leaves its loop only when ReadPacket fails; joining before
// that could wait as long as the session lasts.
Receiver::~Receiver() {
  (void)session_->Close();
  if (task_.joinable()) task_.join();
}

void Receiver::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

int PingReport::Received() const {
  int n = 0;
  for (const auto& e : Echoes) n += e.Result == EchoResult::kReply ? 1 : 0;
  return n;
}

int ProbeReport::ExitCode() const {
  if (Err) return 1;
  // Three echoes with two replies give 1. The empty list needs its own test, since zero replies
  // out of zero echoes would otherwise count as success.
  if (Ping && (Ping->Err || Ping->Received() != static_cast<int>(Ping->Echoes.size()) ||
               Ping->Echoes.empty())) {
    return 1;
  }
  return 0;
}

ProbeReport Connect(const base::Context& ctx, const conf::Config& cfg, const ProbeOptions& o) {
  ProbeReport r;
  auto tlsConfig = cfg.TLSConfig(true);
  if (!tlsConfig) {
    r.Err = tlsConfig.error();
    return r;
  }
  client::Dialer d;
  d.Server = cfg.URL;
  d.Client = cfg.Client;
  d.Password = cfg.Password;
  d.TLSConfig = std::move(*tlsConfig);
  d.Transport = o.Transport.value_or(cfg.Transport);

  // One deadline covers resolving and dialing across all moves, so following a move does not
  // restart the clock. The DNS wait further down uses ctx instead and has its own limit.
  auto [dctx, cancel] = base::WithTimeout(ctx, o.Timeout);
  std::vector<std::string> visited{d.Server};
  for (;;) {
    auto addr = serverAddress(dctx, d.Server, o);
    if (!addr) {
      r.Err = addr.error();
      break;
    }
    r.Server = *addr;
    d.Addr = *addr;
    const auto start = std::chrono::steady_clock::now();
    auto s = d.Dial(dctx);
    // Measured for this dial alone, without resolving or earlier moves, and set even when the dial
    // fails.
    r.Ready = std::chrono::steady_clock::now() - start;
    if (!s) {
      const auto* moved = s.error().As<client::MovedError>();
      if (moved == nullptr || !o.Follow) {
        r.Err = s.error();
        break;
      }
      const std::string url = moved->URL;
      if (auto f = engine::followMove(visited, url); !f) {
        r.Err = f.error();
        break;
      }
      r.Moves.push_back(url);
      d.Server = url;
      continue;
    }
    r.Session = std::move(*s);
    r.Transport = std::string(r.Session->Transport().String());
    // Reading must start before settled waits, since a stream session takes in a late DNS offer
    // only while it is read.
    r.Packets = std::make_shared<Receiver>(r.Session);
    r.Assignment = settled(ctx, *r.Session, o.Settle);
    auto installed = installedRoutes(cfg, r.Server.Addr(), r.Assignment);
    if (!installed) {
      // The session is dropped but Transport and Assignment stay filled in, which ReportJSON
      // relies on to show them beside the error.
      r.Err = installed.error();
      r.Packets.reset();  // closes the session
      r.Session.reset();
      break;
    }
    r.Installed = std::move(*installed);
    break;
  }
  cancel();
  return r;
}

int RunProbe(const ProbeOptions& o, const base::Context& ctx, std::FILE* out, std::FILE* err) {
  auto cfg = conf::Load(o.File);
  if (!cfg) {
    std::fprintf(err, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  ProbeReport r = Connect(ctx, *cfg, o);
  if (!o.JSON) std::fputs(SessionText(r).c_str(), out);
  if (r.Session && o.Ping) {
    std::function<void(const PingReport&, const Echo&)> show;
    if (!o.JSON) {
      show = [out](const PingReport& p, const Echo& e) {
        // Ping appends the echo before calling this, so a size of one marks the first outcome. A
        // ping that fails before that prints no header.
        if (p.Echoes.size() == 1) std::fputs(PingHeader(p).c_str(), out);
        std::fputs(EchoText(p, e).c_str(), out);
        std::fflush(out);
      };
    }
    r.Ping = Ping(ctx, *r.Session, *r.Packets, r.Assignment, o, show);
    if (!o.JSON && !r.Ping->Echoes.empty()) std::fputs(PingSummary(*r.Ping).c_str(), out);
  }
  // Only the Receiver goes; r.Session stays set, and ReportJSON below still tests it.
  r.Packets.reset();  // closes the session
  if (o.JSON) {
    std::fputs(ReportJSON(r).c_str(), out);
    std::fputc('\n', out);
  }
  // Errors may hold the server's text (a moved URL, say).
  if (r.Err) std::fprintf(err, "%s\n", base::EscapeUnprintableLines(r.Err->Message()).c_str());
  if (r.Ping && r.Ping->Err) {
    std::fprintf(err, "%s\n", base::EscapeUnprintableLines(r.Ping->Err->Message()).c_str());
  }
  return r.ExitCode();
}

int ProbeCommand(const std::vector<std::string>& args, const base::Context& ctx, std::FILE* out,
                 std::FILE* err) {
  auto o = ParseProbeArgs(args);
  if (!o) {
    std::fprintf(err, "vesperlinctl probe: %s\n%s", o.error().Message().c_str(), kProbeUsage);
    return 2;
  }
  return RunProbe(*o, ctx, out, err);
}

}  // namespace vesperlinctl
