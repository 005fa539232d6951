// The control channel's transport: a listener that accepts connections and a
// connection that can say who is at its other end. Linux: a Unix stream
// socket whose peers are identified by the kernel (SO_PEERCRED). Windows:
// a named pipe with an access list, whose peers are identified by their
// tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/protocol.h"
#include "net/conn.h"

namespace ipc {

class Conn : public net::Conn {
 public:
  // The process at the other end. The server asks once, after the first
  // line has arrived (a pipe can only tell after the client has written).
  virtual base::Result<Peer> Identify() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. Fails with net::kClosed once Close has been called;
  // an error with a Temporary detail means the next Accept may work.
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Ends a blocked Accept; closing twice does nothing.
  virtual base::Result<void> Close() = 0;
  // The path clients dial.
  virtual std::string Addr() const = 0;
};

// The detail of an accept failure that does not end the listener.
struct Temporary {};

struct ListenOptions {
  // Linux: the group that may connect (the socket is owner and group
  // read-write); none keeps the creating process's group.
  std::optional<std::uint32_t> Group;
  // Windows: accounts and groups given read and write access to the pipe
  // beside LocalSystem, Administrators and Network Configuration Operators
  // (Access::Sids). A SID that does not parse fails Listen.
  std::vector<std::string> SIDs;
};

// The default control socket: /run/vesperlin/vesperlin.sock on Linux,
// \\.\pipe\vesperlin on Windows.
std::string DefaultPath();

// Listens at `path`. A live listener already there fails with
// "%s: another program has the pipe". Linux: the socket's directory is made
// (0755) when missing, and a socket file nobody listens on is replaced.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path,
                                               const ListenOptions& options = {});

// Connects to the listener at `path`, retrying while it is busy until ctx ends.
base::Result<std::unique_ptr<net::Conn>> DialPath(const base::Context& ctx,
                                                  const std::string& path);

}  // namespace ipc
