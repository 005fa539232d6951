/*
 * Accepts control connections and hands each to a spawned task running serveConn. That reads a
 * first line, identifies the peer, applies Allow, then answers requests in a loop, sending each
 * response before it reads the next line. The first "subscribe" spawns a second task that sends
 * events through the same connWriter. Cancelling a connection's context closes the connection,
 * which frees blocked reads and writes. serveConn waits for its event task, and Serve for its
 * connection tasks, because those tasks hold references to the waiting function's locals.
 */
#include "ipc/server.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "base/slot.h"
#include "base/spawn.h"
#include "ipc/framing.h"

namespace ipc {

namespace {

// Counts running tasks so that Serve can wait for all of them.
class taskGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    // Notifying under the lock keeps Wait from returning, and Serve from destroying cv_, before
    // notify_all has run.
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// One admitted connection: its writes under one lock, each with a limit.
class connWriter {
 public:
  explicit connWriter(Conn& c) : c_(c) {}
  base::Result<void> Send(const Message& m, std::chrono::seconds limit) {
    // Encoding comes before the lock, so a large message does not hold up the other sender while
    // it is built.
    std::string line = EncodeMessage(m);
    std::lock_guard lock(mu_);
    // Set under the lock because events and responses have different limits, and one sender must
    // not change the deadline of a write the other has in progress.
    c_.SetWriteDeadline(net::Clock::now() + limit);
    return WriteLine(c_, line);
  }

 private:
  Conn& c_;
  std::mutex mu_;
};

Message response(std::uint64_t id, base::Result<std::optional<Json>> r) {
  Message m;
  m.ID = id;
  if (!r) {
    const ipc::Error* e = r.error().As<ipc::Error>();
    m.Error = e ? *e : ipc::Error{std::string(code::kInternal), r.error().Message()};
    return m;
  }
  // No value becomes {}, while a value that is itself a JSON null stays null and is sent as
  // "result":null.
  m.Result = *r ? std::move(**r) : Json::object();
  return m;
}

// Reads and throws away what a refused client still sends, for a short
// while, so it can read the refusal before the connection closes.
void drain(Conn& c) {
  // One deadline covers the whole drain, not each read, and no read starts once 1048576 bytes have
  // come in, so a client that keeps sending cannot hold the task.
  c.SetReadDeadline(net::Clock::now() + std::chrono::seconds(1));
  std::vector<std::uint8_t> buf(65536);
  std::size_t total = 0;
  while (total < 1048576) {
    auto n = c.Read(buf);
    if (!n) return;
    total += *n;
  }
}

}  // namespace

base::Result<void> Server::Serve(const base::Context& ctx, Listener& l) {
  auto stopClose = base::AfterFunc(ctx, [&l] { (void)l.Close(); });
  taskGroup tasks;
  base::Result<void> result = base::Ok();
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      // Tested before the error itself: when ctx ends, the callback above closes the listener, and
      // the Accept failure that follows counts as success.
      if (ctx.Done()) break;
      if (c.error().As<Temporary>() || c.error().Is(net::kTimeout)) continue;
      result = base::Fail(c.error());
      break;
    }
    std::shared_ptr<Conn> conn = std::move(*c);
    // Counted before the task is spawned, so Wait cannot see 0 while a connection has yet to
    // start.
    tasks.Add();
    base::Spawn([this, ctx, conn, &tasks] {
      serveConn(ctx, conn);
      tasks.Done();
    });
  }
  // Ending accepting for any reason ends the connections too.
  (void)l.Close();
  stopClose();
  tasks.Wait();
  return result;
}

void Server::serveConn(const base::Context& parent, std::shared_ptr<Conn> conn) {
  auto [ctx, cancel] = base::WithCancel(parent);
  // Ending the context ends a blocked read or write.
  base::AfterFunc(ctx, [conn] { (void)conn->Close(); });
  const slog::Logger base = Logger ? *Logger : slog::Default();
  base::Signal subDone;
  bool subscribed = false;
  // The order matters: cancelling and closing free an event task blocked in a write, and only then
  // can waiting for it end. The wait is skipped without a subscription, since only the event task
  // closes subDone.
  auto finish = [&] {
    cancel();
    (void)conn->Close();
    if (subscribed) subDone.Wait();
  };

  LineReader rd(*conn);
  // Read before Identify and kept, because it is also the first request the loop below decodes.
  auto line = rd.ReadLine();
  if (!line) return finish();

  auto peer = conn->Identify();
  if (!peer) {
    base.Warn("control connection: no peer credentials", slog::Any("error", peer.error()));
    return finish();
  }
  const slog::Logger log = base.With(slog::Int("pid", peer->PID), slog::Uint64("uid", peer->UID),
                                     slog::String("sid", peer->SID));
  connWriter out(*conn);

  if (Allow && !Allow(*peer)) {
    log.Info("control connection refused");
    Message refusal;
    // ID stays 0 and Result null, so the line carries only the "error" member.
    refusal.Error = *DeniedError().As<ipc::Error>();
    if (out.Send(refusal, kResponseWriteLimit)) drain(*conn);
    return finish();
  }
  log.Debug("control connection");

  for (;;) {
    auto req = DecodeRequest(*line);
    if (!req) {
      log.Info("control connection: bad request; closing", slog::Any("error", req.error()));
      return finish();
    }
    Message m;
    if (req->Method == "subscribe") {
      // A repeated "subscribe" is answered with {} like the first but starts no second stream.
      if (!subscribed) {
        subscribed = true;
        base::Spawn([this, ctx = ctx, cancel = cancel, &out, &log, subDone]() mutable {
          EmitFunc emit = [&](std::string_view event, const Json& data) {
            Message ev;
            ev.Event = std::string(event);
            ev.Data = data;
            if (!out.Send(ev, kEventWriteLimit)) {
              // A failed event write ends the whole connection: cancelling closes it, so the
              // request loop's blocked ReadLine returns too.
              cancel();
              return false;
            }
            return true;
          };
          try {
            Handler->Subscribe(ctx, emit);
          } catch (const std::exception& e) {
            log.Error("event stream ended by a failure", slog::String("error", e.what()));
          }
          subDone.Close();
        });
      }
      m = response(req->ID, std::optional<Json>(Json::object()));
    } else {
      base::Result<std::optional<Json>> r = std::nullopt;
      try {
        r = Handler->Handle(ctx, *peer, req->Method, req->Params);
      } catch (const std::exception& e) {
        // Becomes an error without a code, so it is logged below and answered as "internal", and
        // the connection goes on to the next request.
        r = base::Fail(base::Errorf("panic: %s", std::string(e.what())));
      } catch (...) {
        r = base::Fail(base::Error("panic: unknown exception"));
      }
      if (!r && !r.error().As<ipc::Error>()) {
        log.Error("request failed", slog::String("method", req->Method),
                  slog::Any("error", r.error()));
      }
      m = response(req->ID, std::move(r));
    }
    if (!out.Send(m, kResponseWriteLimit)) return finish();

    line = rd.ReadLine();
    if (!line) {
      // End of input and an ended context are ordinary endings and are not logged.
      if (!line.error().Is(net::kEOF) && !ctx.Done()) {
        log.Debug("control connection closed", slog::Any("error", line.error()));
      }
      return finish();
    }
  }
}

}  // namespace ipc
