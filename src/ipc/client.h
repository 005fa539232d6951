// The control client: calls with matching responses, many at once from any
// thread, and a queue of the events that arrive between them.
//
//   auto c = ipc::Dial(ctx, ipc::DefaultPath());
//   auto status = (*c)->Call(ctx, "status");
//   (*c)->Call(ctx, "subscribe");
//   while (auto ev = (*c)->Events().Next(ctx)) Show(*ev);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/select.h"
#include "base/slot.h"
#include "ipc/json.h"
#include "ipc/protocol.h"
#include "net/conn.h"

namespace ipc {

// "ipc: connection closed"
extern const base::Error kConnectionClosed;

// Events in arrival order, up to kCapacity; closed when the connection ends.
class EventQueue final : public base::Waitable {
 public:
  static constexpr std::size_t kCapacity = 256;

  // The next event; nullopt once the queue is closed and empty, or when ctx
  // ends first.
  std::optional<Event> Next(const base::Context& ctx);
  std::optional<Event> TryNext();
  bool Closed() const;

  // Ready while an event waits or the queue is closed.
  bool Ready() const override;
  base::WaitList& Waiters() const override { return items_; }

 private:
  friend class Client;
  // Waits for room unless `stop` closes first (then false).
  bool put(Event e, const base::Signal& stop);
  void close();

  class roomView final : public base::Waitable {
   public:
    explicit roomView(const EventQueue& q) : q_(q) {}
    bool Ready() const override;
    base::WaitList& Waiters() const override { return q_.room_; }

   private:
    const EventQueue& q_;
  };

  mutable std::mutex mu_;
  std::deque<Event> q_;
  bool closed_ = false;
  mutable base::WaitList items_;
  mutable base::WaitList room_;
};

class Client {
 public:
  // Wraps a connection and starts its reader.
  static std::unique_ptr<Client> New(std::unique_ptr<net::Conn> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a request and waits for its response: the result, the peer's
  // coded error, the connection's error, or ctx's error (a late response is
  // then dropped). Null params are left out of the request.
  base::Result<Json> Call(const base::Context& ctx, std::string_view method,
                          const Json& params = nullptr);

  // Stops event delivery and closes the connection.
  void Close();

  EventQueue& Events() { return events_; }

 private:
  explicit Client(std::unique_ptr<net::Conn> conn);
  void readLoop();
  void end(std::optional<base::Error> err);
  base::Error errorOrClosed();

  std::unique_ptr<net::Conn> conn_;
  EventQueue events_;
  base::Signal done_;        // closed by Close
  base::Signal readerDone_;  // closed when the reader has ended

  std::mutex writeMu_;
  std::mutex mu_;  // guards the fields below
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, base::Slot<std::optional<Message>>> pending_;
  std::optional<base::Error> err_;

  std::thread reader_;
};

// Connects to the control socket at `path`.
base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& path);

}  // namespace ipc
