// The app's one link to the service: a control connection kept open (and
// opened again, with a growing delay, when it is lost), the service started
// or restarted when it cannot be reached, and what the service publishes
// (tunnels, status, counters, log) mirrored into one State. The shell reads
// the state and hears of changes through OnChange; every request the app
// makes goes through here. Nothing here knows of windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"
#include "engine/status.h"
#include "ipc/client.h"
#include "ipc/records.h"
#include "ringlog/ringlog.h"

namespace model {

// The state of the connection to the service.
enum class Conn : int {
  kConnecting = 0,    // before the first attempt has ended
  kOnline = 1,        // a session with the service is established
  kUnavailable = 2,   // not reachable, not answering, or the connection ended
  kDenied = 3,        // the service refuses this user
  kIncompatible = 4,  // the service speaks another protocol version
};

// "connecting", "online", ...; other values as "conn(%d)".
std::string String(Conn c);

// Which parts of the state changed: a mask of the bits below.
using Change = unsigned;
inline constexpr Change ChangeConn = 1;     // Conn or Err
inline constexpr Change ChangeTunnels = 2;  // a new tunnel list
inline constexpr Change ChangeStatus = 4;   // a new status record
inline constexpr Change ChangeStats = 8;    // new counters, or the counters cleared
inline constexpr Change ChangeLogs = 16;    // the log grew or was replaced

// The most log records kept, oldest first.
inline constexpr std::size_t kMaxLogs = 2000;

struct State {
  model::Conn Conn = model::Conn::kConnecting;
  std::string Err;  // why Conn is not online; empty when online
  std::vector<ipc::TunnelInfo> Tunnels;
  ipc::Status Status;   // the active tunnel's status, the others, conflicts
  engine::Stats Stats;  // counters of the active tunnel
};

// The identity of every request's error while there is no connection (its
// text is the translation of "the Vesperlin service is not available").
extern const base::Error kOffline;

// The text to show for a request's error: the service's message for a coded
// error, otherwise the error's text.
std::string Message(const base::Error& err);

class Model {
 public:
  using Duration = std::chrono::milliseconds;
  using DialFunc = std::function<base::Result<std::unique_ptr<ipc::Client>>(
      const base::Context& ctx, const std::string& addr)>;

  // Set before Run; zero values get their defaults.
  std::string Addr;                           // ipc::DefaultPath()
  DialFunc Dial;                              // ipc::Dial
  std::function<void(Change)> OnChange;       // none
  Duration MinRetry{0};                       // 500 ms
  Duration MaxRetry{0};                       // 5 s
  Duration CallTimeout{0};                    // 10 s: the dial and each request
  std::function<base::Result<void>()> Start;  // none: the service is never started
  std::function<base::Result<void>()> Restart;
  Duration StartEvery{0};    // 30 s: the least time between two starts
  Duration HelloTimeout{0};  // 3 s

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The connection loop; returns when ctx ends. Runs on a task of its own.
  void Run(const base::Context& ctx);
  // Cuts the current (or next) reconnect wait short. Nothing before Run.
  void Retry();

  // A copy of the mirrored state.
  model::State State() const;
  // A copy of the log, oldest first.
  std::vector<ringlog::Record> Logs() const;

  // Requests, each with the deadline CallTimeout; without a connection they
  // fail at once with kOffline. Safe from any thread.
  base::Result<ipc::GetResult> Get(const std::string& name);
  base::Result<void> Connect(const std::string& name);
  base::Result<void> Disconnect(const std::string& name);
  base::Result<void> SetAutoconnect(const std::string& name, bool on);
  base::Result<void> Delete(const std::string& name);
  base::Result<void> Rename(const std::string& name, const std::string& newName);
  base::Result<void> Put(const std::string& name, const std::string& text, bool create);
  base::Result<void> Shutdown();
  base::Result<ipc::RulesResult> Rules(const std::string& name);
  base::Result<std::vector<std::string>> PutRules(const std::string& name, const std::string& text);
  base::Result<void> EnableRules(const std::string& name, bool on);
  base::Result<void> SetRulesMode(const std::string& mode);
  // The number of rules added from a list (url or text) with an action.
  base::Result<std::int64_t> LoadRules(const std::string& name, const std::string& url,
                                       const std::string& text, const std::string& action);
  // The number of rules added from a rule file (url or text).
  base::Result<std::int64_t> LoadRuleFile(const std::string& name, const std::string& url,
                                          const std::string& text);
  // Any method with raw parameters (null for none); the raw result.
  base::Result<ipc::Json> Request(std::string_view method, const ipc::Json& params = nullptr);

 private:
  struct defaults {
    std::string addr;
    DialFunc dial;
    Duration minRetry, maxRetry, callTimeout, startEvery, helloTimeout;
  };
  defaults filled() const;
  // One session with the service; true when it got online.
  bool session(const base::Context& ctx, const defaults& d);
  // Ends a session that failed before getting online, as the steps say.
  void setConn(model::Conn c, std::string err);
  void startService(const defaults& d);
  void restartService();
  // Applies one event under the lock; the bits that changed.
  Change apply(const ipc::Event& ev);
  void changed(Change c) const;
  Duration callTimeout() const;

  mutable std::mutex mu_;  // guards the fields below
  std::optional<std::chrono::steady_clock::time_point> started_;
  bool restarted_ = false;
  model::State state_;
  std::deque<ringlog::Record> logs_;
  std::shared_ptr<ipc::Client> client_;
  std::optional<base::Slot<bool>> kick_;
};

}  // namespace model
