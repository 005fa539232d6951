/*
 * Runs a control connection with one reader thread that sorts incoming lines: events go to the
 * bounded EventQueue, responses to the slot their Call registered under the request's ID. Call
 * registers before it writes, then waits for its slot or its context. When reading stops, end
 * records the reason, wakes the waiting calls and closes the queue. The pending map and the
 * recorded error share mu_, while writes are serialized by writeMu_.
 */
#include "ipc/client.h"

#include "ipc/framing.h"
#include "ipc/transport.h"

namespace ipc {

const base::Error kConnectionClosed("ipc: connection closed");

namespace {
// A server that takes no bytes for this long is not going to.
constexpr std::chrono::seconds kWriteLimit{5};
}  // namespace

std::optional<Event> EventQueue::TryNext() {
  std::optional<Event> out;
  {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    out = std::move(q_.front());
    q_.pop_front();
  }
  // Notified after mu_ is released, because a woken waiter takes mu_ itself in Ready.
  room_.NotifyAll();
  return out;
}

std::optional<Event> EventQueue::Next(const base::Context& ctx) {
  for (;;) {
    if (auto e = TryNext()) return e;
    if (Closed()) return std::nullopt;
    // Index 0 means ctx ended. After other wake-ups the loop looks again, since another consumer
    // may have taken the event.
    if (base::Select(ctx, *this) == 0) return std::nullopt;
  }
}

bool EventQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::Ready() const {
  std::lock_guard lock(mu_);
  return closed_ || !q_.empty();
}

bool EventQueue::roomView::Ready() const {
  std::lock_guard lock(q_.mu_);
  return q_.q_.size() < kCapacity;
}

// Called from the reader thread, so while 256 events wait unread it also holds up the responses
// behind this event. Taking an event or closing the client lets it go on.
bool EventQueue::put(Event e, const base::Signal& stop) {
  roomView room(*this);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (q_.size() < kCapacity) {
        q_.push_back(std::move(e));
        break;
      }
    }
    if (base::Select(stop, room) == 0) return false;
  }
  items_.NotifyAll();
  return true;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  items_.NotifyAll();
}

std::unique_ptr<Client> Client::New(std::unique_ptr<net::Conn> conn) {
  std::unique_ptr<Client> c(new Client(std::move(conn)));
  // The raw pointer stays valid because the destructor joins this thread before the members are
  // destroyed.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });
  return c;
}

Client::Client(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

Client::~Client() {
  // Close must precede the join: closing done_ releases a reader that is waiting in put for room.
  Close();
  if (reader_.joinable()) reader_.join();
}

void Client::Close() {
  done_.Close();
  (void)conn_->Close();
}

void Client::readLoop() {
  LineReader rd(*conn_);
  std::optional<base::Error> err;
  for (;;) {
    auto line = rd.ReadLine();
    if (!line) {
      // A plain end of input leaves err empty, and end then records kConnectionClosed.
      if (!line.error().Is(net::kEOF)) err = line.error();
      break;
    }
    auto m = DecodeMessage(*line);
    if (!m) {
      err = m.error();
      break;
    }
    if (!m->Event.empty()) {
      if (!events_.put(Event{m->Event, m->Data}, done_)) break;
      continue;
    }
    if (m->ID != 0) {
      std::optional<base::Slot<std::optional<Message>>> waiter;
      {
        std::lock_guard lock(mu_);
        // An ID that is not found belongs to a call that gave up and unregistered, so its late
        // response is dropped.
        if (auto it = pending_.find(m->ID); it != pending_.end()) {
          waiter = it->second;
          pending_.erase(it);
        }
      }
      if (waiter) waiter->TryPut(std::move(*m));
      continue;
    }
    // A connection-level message: the server's refusal, or nonsense.
    if (m->Error) err = m->Error->AsError();
    break;
  }
  end(err);
}

void Client::end(std::optional<base::Error> err) {
  std::map<std::uint64_t, base::Slot<std::optional<Message>>> waiting;
  {
    std::lock_guard lock(mu_);
    // The error is set and the map emptied under one lock. Call checks err_ and registers under
    // the same lock, so no call can register after the swap and wait for a reader that has gone.
    if (!err_) err_ = err ? *err : kConnectionClosed;
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot.TryPut(std::nullopt);
  events_.close();
  readerDone_.Close();
}

base::Error Client::errorOrClosed() {
  std::lock_guard lock(mu_);
  return err_ ? *err_ : kConnectionClosed;
}

base::Result<Json> Client::Call(const base::Context& ctx, std::string_view method,
                                const Json& params) {
  Request req;
  req.Method = std::string(method);
  req.Params = params;
  base::Slot<std::optional<Message>> reply;
  {
    std::lock_guard lock(mu_);
    if (err_) return base::Fail(*err_);
    // IDs start at 1, as readLoop takes 0 to mean a message that answers no request.
    req.ID = ++next_;
    pending_.emplace(req.ID, reply);
  }
  auto unregister = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(req.ID);
  };

  base::Result<void> w = base::Ok();
  {
    // A separate mutex keeps lines from interleaving while the reader can still take mu_ and
    // deliver responses during a slow write.
    std::lock_guard lock(writeMu_);
    conn_->SetWriteDeadline(net::Clock::now() + kWriteLimit);
    w = WriteLine(*conn_, EncodeRequest(req));
  }
  if (!w) {
    unregister();
    // A refused client learns why from the reader, which may still be
    // reading the refusal.
    auto [wait, stop] = base::WithTimeout(ctx, std::chrono::seconds(1));
    const bool ended = readerDone_.Wait(wait);
    stop();
    if (ended) {
      base::Error e = errorOrClosed();
      if (e.As<ipc::Error>()) return base::Fail(e);
    }
    return base::Fail(w.error());
  }

  // Index 1 is ctx. The second check prefers a response that arrived at the same moment over the
  // context's error.
  if (base::Select(reply, ctx) == 1 && !reply.Ready()) {
    unregister();
    return base::Fail(*ctx.Err());
  }
  auto m = reply.TryTake();
  if (!m || !*m) return base::Fail(errorOrClosed());
  if ((*m)->Error) return base::Fail((*m)->Error->AsError());
  return std::move((*m)->Result);
}

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& path) {
  auto c = DialPath(ctx, path);
  if (!c) return base::Fail(c.error());
  return Client::New(std::move(*c));
}

}  // namespace ipc
