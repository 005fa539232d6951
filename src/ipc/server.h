// The control server: accepts connections, identifies and admits each peer,
// then answers its requests one at a time in arrival order through the
// Handler, and after "subscribe" streams the handler's events on the same
// connection. Responses and events share one write lock, so lines never
// interleave.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/json.h"
#include "ipc/protocol.h"
#include "ipc/transport.h"
#include "slog/slog.h"

namespace ipc {

// Sends one event; false when the connection can no longer be written.
using EmitFunc = std::function<bool(std::string_view event, const Json& data)>;

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request. No result answers {}. An error that is (or wraps)
  // an ipc::Error is sent with its code; any other is sent as "internal".
  // `ctx` ends when the connection ends or the server stops.
  virtual base::Result<std::optional<Json>> Handle(const base::Context& ctx, const Peer& peer,
                                                   std::string_view method, const Json& params) = 0;
  // Streams events until ctx ends or emit returns false.
  virtual void Subscribe(const base::Context& ctx, const EmitFunc& emit) = 0;
};

inline constexpr std::chrono::seconds kResponseWriteLimit{5};
inline constexpr std::chrono::seconds kEventWriteLimit{1};

class Server {
 public:
  std::shared_ptr<ipc::Handler> Handler;
  // Admission; none admits everyone.
  std::function<bool(const Peer&)> Allow;
  // None: the process's default logger.
  std::optional<slog::Logger> Logger;

  // Accepts on `l` until ctx ends (success; the listener is then closed) or
  // accepting fails for good (that error). Returns once every connection
  // it accepted has ended.
  base::Result<void> Serve(const base::Context& ctx, Listener& l);

 private:
  void serveConn(const base::Context& ctx, std::shared_ptr<Conn> conn);
};

}  // namespace ipc
