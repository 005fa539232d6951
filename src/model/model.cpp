/*
 * Runs the connection loop behind the mirrored state. Run calls session again and again; a session
 * dials, says hello, checks the protocol version, loads the log, subscribes, and then feeds events
 * to apply until the stream or the context ends. Failed steps report through setConn, and a failed
 * dial or a silent service may also lead to a start or restart. The mirrored state is touched
 * under mu_, but OnChange, service calls and waits run with it released: a listener that calls
 * State or Logs takes the same non-recursive mutex.
 */
#include "model/model.h"

#include <algorithm>

#include "base/fmt.h"
#include "i18n/i18n.h"
#include "ipc/decode.h"
#include "ipc/transport.h"

namespace model {

using namespace std::chrono_literals;

const base::Error kOffline("the Vesperlin service is not available");

std::string String(Conn c) {
  switch (c) {
    case Conn::kConnecting:
      return "connecting";
    case Conn::kOnline:
      return "online";
    case Conn::kUnavailable:
      return "unavailable";
    case Conn::kDenied:
      return "denied";
    case Conn::kIncompatible:
      return "incompatible";
  }
  return base::Sprintf("conn(%d)", static_cast<int>(c));
}

std::string Message(const base::Error& err) {
  if (const auto* e = err.As<ipc::Error>()) return e->Message;
  return err.Message();
}

// Run takes these values once, so later changes to the fields do not reach a running loop; Start,
// Restart and OnChange are read from the model itself. callTimeout() repeats the 10 s for
// requests, so the two must change together.
Model::defaults Model::filled() const {
  auto orDefault = [](Duration d, Duration def) { return d == Duration::zero() ? def : d; };
  defaults d;
  d.addr = Addr.empty() ? ipc::DefaultPath() : Addr;
  d.dial = Dial ? Dial : DialFunc(ipc::Dial);
  d.minRetry = orDefault(MinRetry, 500ms);
  d.maxRetry = orDefault(MaxRetry, 5s);
  d.callTimeout = orDefault(CallTimeout, 10s);
  d.startEvery = orDefault(StartEvery, 30s);
  d.helloTimeout = orDefault(HelloTimeout, 3s);
  return d;
}

void Model::Run(const base::Context& ctx) {
  const defaults d = filled();
  base::Slot<bool> kick;
  {
    std::lock_guard lock(mu_);
    if (!kick_) kick_.emplace();
    kick = *kick_;
  }
  Duration delay = d.minRetry;
  for (;;) {
    bool established = session(ctx, d);
    if (ctx.Done()) return;
    if (established) delay = d.minRetry;
    auto [wait, cancel] = base::WithTimeout(ctx, delay);
    (void)kick.Take(wait);
    cancel();
    if (ctx.Done()) return;
    // With the defaults, failed attempts wait 500 ms, 1 s, 2 s, 4 s and from then on 5 s; a
    // session that got online sets the delay back to 500 ms.
    delay = std::min(delay * 2, d.maxRetry);
  }
}

void Model::Retry() {
  std::optional<base::Slot<bool>> kick;
  {
    std::lock_guard lock(mu_);
    kick = kick_;
  }
  if (kick) kick->TryPut(true);
}

bool Model::session(const base::Context& ctx, const defaults& d) {
  auto [dialCtx, cancelDial] = base::WithTimeout(ctx, d.callTimeout);
  auto dialed = d.dial(dialCtx, d.addr);
  cancelDial();
  if (!dialed) {
    if (ctx.Done()) return false;
    setConn(Conn::kUnavailable, dialed.error().Message());
    startService(d);
    return false;
  }
  std::shared_ptr<ipc::Client> c = std::move(*dialed);
  // Closes the client on each way out of the session. Declared after c, it is destroyed first,
  // while c still holds the client.
  struct closer {
    ipc::Client& c;
    ~closer() { c.Close(); }
  } closeOnExit{*c};

  auto call = [&](Duration limit, std::string_view method, const ipc::Json& params) {
    auto [callCtx, cancel] = base::WithTimeout(ctx, limit);
    auto r = c->Call(callCtx, method, params);
    cancel();
    return r;
  };

  auto hello = call(d.helloTimeout, "hello", nullptr);
  // A failed call and a reply that does not decode share the error path below.
  base::Result<ipc::HelloResult> version =
      hello ? ipc::DecodeHello(*hello) : base::Result<ipc::HelloResult>(base::Fail(hello.error()));
  if (!version) {
    const base::Error& err = version.error();
    if (ipc::IsCode(err, ipc::code::kDenied)) {
      setConn(Conn::kDenied, err.Message());
    } else if (err.Is(base::kDeadlineExceeded) && !ctx.Done()) {
      setConn(Conn::kUnavailable, i18n::T("the Vesperlin service does not answer"));
      restartService();
    } else if (!ctx.Done()) {
      setConn(Conn::kUnavailable, err.Message());
    }
    return false;
  }
  // Any difference counts, older or newer. Run still tries again later, so a replaced service is
  // picked up without restarting the app.
  if (version->Version != ipc::kVersion) {
    setConn(Conn::kIncompatible, i18n::T("the service speaks protocol {theirs}, this app {ours}",
                                         {{"theirs", version->Version}, {"ours", ipc::kVersion}}));
    return false;
  }

  auto logs = call(d.callTimeout, "logs", ipc::Json(ipc::LogsParams{0}));
  std::vector<ringlog::Record> records;
  if (logs && !logs->is_null()) {
    if (!logs->is_array()) {
      logs = base::Fail(base::Error("logs: want a list"));
    } else {
      for (const auto& j : *logs) {
        auto r = ringlog::RecordFromJSON(nlohmann::json(j));
        if (!r) {
          logs = base::Fail(r.error());
          break;
        }
        records.push_back(std::move(*r));
      }
    }
  }
  // A failed log request hands its error on here, so one check covers both calls.
  auto subscribed = logs ? call(d.callTimeout, "subscribe", nullptr) : logs;
  if (!subscribed) {
    if (!ctx.Done()) setConn(Conn::kUnavailable, subscribed.error().Message());
    return false;
  }

  {
    std::lock_guard lock(mu_);
    client_ = c;
    // Keeps the newest records: of 2300, the first 300 are skipped.
    std::size_t skip = records.size() > kMaxLogs ? records.size() - kMaxLogs : 0;
    logs_.assign(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(skip)),
                 std::make_move_iterator(records.end()));
    state_.Conn = Conn::kOnline;
    state_.Err.clear();
  }
  changed(ChangeConn | ChangeLogs);

  // Next returns when ctx ends, and the client is then closed on the way
  // out; closing it here rather than from a task of the context keeps its
  // last reference (and the join of its reader) on this task.
  while (auto ev = c->Events().Next(ctx)) {
    Change bits;
    {
      std::lock_guard lock(mu_);
      bits = apply(*ev);
    }
    if (bits) changed(bits);
  }
  {
    std::lock_guard lock(mu_);
    // Dropped before the change is reported, so a request made from OnChange fails at once instead
    // of using the ended connection.
    if (client_ == c) client_.reset();
  }
  if (!ctx.Done()) setConn(Conn::kUnavailable, i18n::T("the connection to the service ended"));
  return true;
}

void Model::setConn(model::Conn c, std::string err) {
  {
    std::lock_guard lock(mu_);
    // Attempts that fail again in the same way change nothing and do not call the listener.
    if (state_.Conn == c && state_.Err == err) return;
    state_.Conn = c;
    state_.Err = std::move(err);
  }
  changed(ChangeConn);
}

void Model::changed(Change c) const {
  if (OnChange) OnChange(c);
}

void Model::startService(const defaults& d) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (Start && (!started_ || now - *started_ >= d.startEvery)) {
      // Noted before Start runs, so a failed start uses up the interval as well: with 30 s, a dial
      // that fails 5 s later starts nothing.
      started_ = now;
      due = true;
    }
  }
  if (!due) return;
  if (auto ok = Start(); !ok) {
    setConn(Conn::kUnavailable,
            i18n::T("the Vesperlin service could not be started: {err}", {{"err", ok.error()}}));
    return;
  }
  // Run is still inside session here; the kick waits in the slot until Run reaches its wait, and
  // the next dial follows at once.
  Retry();
}

void Model::restartService() {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    due = Restart && !restarted_;
    // Never reset, so a model asks for at most one restart in its lifetime, even if that one
    // fails.
    restarted_ = true;
  }
  if (!due) return;
  if (auto ok = Restart(); !ok) {
    setConn(Conn::kUnavailable,
            i18n::T("the Vesperlin service does not answer and could not be restarted: {err}",
                    {{"err", ok.error()}}));
    return;
  }
  Retry();
}

// State and Logs lock separately, so an event may be applied between a call to one and a call to
// the other.
model::State Model::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<ringlog::Record> Model::Logs() const {
  std::lock_guard lock(mu_);
  return {logs_.begin(), logs_.end()};
}

}  // namespace model
