// The optional profiling endpoint of the service: a small HTTP server on a
// loopback address under /debug/pprof/, for looking into a running service
// with the usual profile tools. It never listens beyond loopback.
//
//   /debug/pprof/                 an index of what is here
//   /debug/pprof/cmdline          the command line, arguments separated by NUL bytes
//   /debug/pprof/profile?seconds=N  a CPU profile over N seconds (default 30)
//   /debug/pprof/symbol           program addresses to symbol names
//   /debug/pprof/trace            not available in this build
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netip/netip.h"

namespace pprof {

// Accepts "localhost:PORT" and a loopback IP address with a port
// ("127.0.0.1:6060", "[::1]:6060"); anything else fails with
// "pprof address %q: not a loopback address".
base::Result<void> Check(std::string_view addr);

struct Server {
  netip::AddrPort Addr;         // where it listens (the port chosen when 0 was asked)
  std::function<void()> Close;  // stops it and waits for its requests to end
};

// Checks the address and serves the endpoint there on threads of its own.
base::Result<Server> Start(std::string_view addr);

struct Request {
  std::string Method;
  std::string Path;
  std::string Query;  // after "?", undecoded
  std::string Body;
};

struct Response {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
};

// The endpoint's routes; `ctx` ends a running profile early.
Response Handler(const base::Context& ctx, const Request& r);

// Splits "host:port" or "[host]:port" as the address checks need.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace pprof
