// `vesperlinctl probe`: dials one session to a tunnel file's server exactly as
// the engine would, reports what the server assigned, and can ping through
// the session. No device, route or DNS change is made, so it needs no
// privileges.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/config.h"
#include "client/session.h"
#include "client/transport.h"
#include "conf/conf.h"
#include "engine/engine.h"
#include "netip/netip.h"

namespace vesperlinctl {

using namespace std::chrono_literals;

struct ProbeOptions {
  std::string File;
  std::optional<client::Transport> Transport;  // -transport; none: the file's
  std::optional<netip::Addr> Ping;             // -ping
  int Count = 3;                               // -count
  std::chrono::nanoseconds Timeout = 30s;      // -timeout: resolving and dialing
  bool JSON = false;                           // -json
  bool Follow = false;                         // -follow: follow moved networks

  // Not on the command line: the time between echo requests, how long each
  // waits for its answer, how long a ready session may take to offer its
  // DNS servers, and the resolver (none: the system's).
  std::chrono::nanoseconds Interval = 1s;
  std::chrono::nanoseconds ReplyWait = 1s;
  std::chrono::nanoseconds Settle = 300ms;
  engine::ResolveFunc Resolve;
};

// The probe's flags followed by FILE; fails with the usage problem.
base::Result<ProbeOptions> ParseProbeArgs(const std::vector<std::string>& args);

enum class EchoResult { kReply, kTimeout, kTooBig };

struct Echo {
  int Seq = 0;
  EchoResult Result = EchoResult::kTimeout;
  std::chrono::nanoseconds RTT{};  // kReply: the round-trip time
  int MTU = 0;                     // kTooBig: the MTU the answer reported
};

struct PingReport {
  netip::Addr Source;
  netip::Addr Target;
  std::vector<Echo> Echoes;
  std::optional<base::Error> Err;  // why pinging stopped early, or could not start

  int Received() const;
};

// Reads a session's packets on a task of its own until the session ends,
// handing each to the current handler (none: the packet is dropped).
// Reading from the start also takes in what a stream session receives after
// it became ready, such as a DNS offer after the routes.
class Receiver {
 public:
  using Handler = std::function<void(std::span<const std::uint8_t>)>;
  explicit Receiver(std::shared_ptr<client::Session> s);
  // Closes the session and waits for the task.
  ~Receiver();
  // Once this returns, the previous handler is no longer running or called.
  void SetHandler(Handler h);

 private:
  std::shared_ptr<client::Session> session_;
  std::mutex mu_;
  Handler handler_;
  std::jthread task_;
};

struct ProbeReport {
  netip::AddrPort Server;          // the address dialled last; invalid before one was chosen
  std::vector<std::string> Moves;  // the URLs followed, in order
  std::string Transport;           // "h1", "h2" or "h3"
  std::chrono::nanoseconds Ready{};
  client::Config Assignment;
  std::vector<netip::Prefix> Installed;  // the routes the engine would install
  std::optional<PingReport> Ping;
  std::optional<base::Error> Err;  // the session did not come up
  std::shared_ptr<client::Session> Session;
  std::shared_ptr<Receiver> Packets;  // the session's packets, while it is open

  // 0 when the session came up and every echo request was answered, else 1.
  int ExitCode() const;
};

// Resolves the server and dials one session with the tunnel file's settings;
// the report holds the open session unless it failed.
ProbeReport Connect(const base::Context& ctx, const conf::Config& cfg, const ProbeOptions& o);

// Sends o.Count echo requests to o.Ping through the session from the first
// assigned address of the target's family, one every o.Interval, taking the
// answers from the session's receiver, and calls onEcho with the report so
// far (the new echo last) for each outcome as it is known. Closes the
// session.
PingReport Ping(const base::Context& ctx, client::Session& session, Receiver& packets,
                const client::Config& assigned, const ProbeOptions& o,
                const std::function<void(const PingReport&, const Echo&)>& onEcho = {});

// The text forms: the session part, one echo's line, and the ping summary.
std::string SessionText(const ProbeReport& r);
std::string PingHeader(const PingReport& p);
std::string EchoText(const PingReport& p, const Echo& e);
std::string PingSummary(const PingReport& p);
// The whole report as one JSON object.
std::string ReportJSON(const ProbeReport& r);

// The command: parses the arguments, loads the file, probes and prints.
// Returns the exit code (2 for usage errors).
int ProbeCommand(const std::vector<std::string>& args, const base::Context& ctx, std::FILE* out,
                 std::FILE* err);
// The same with options already parsed.
int RunProbe(const ProbeOptions& o, const base::Context& ctx, std::FILE* out, std::FILE* err);

extern const char* const kProbeUsage;

}  // namespace vesperlinctl
