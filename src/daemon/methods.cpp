// The methods that read and change the store.
#include <cctype>
#include <thread>

#include "base/spawn.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "engine/json.h"

namespace daemond {

namespace {

template <class T>
std::optional<ipc::Json> json(const T& v) {
  return ipc::Json(v);
}

// Success without data is an empty object, not an absent value.
std::optional<ipc::Json> empty() {
  return ipc::Json::object();
}

// The parser's message as a sentence: one that starts with a line number
// says so.
std::string readable(const std::string& msg) {
  if (!msg.empty() && std::isdigit(static_cast<unsigned char>(msg[0]))) return "line " + msg;
  return std::string(base::TrimSpace(msg));
}

}  // namespace

// The store is read before mu_ is taken, so file access does not hold up the users of active_. An
// unreadable autoconnect list does not fail the call: the tunnels are then listed without
// autoconnect.
base::Result<std::vector<ipc::TunnelInfo>> Daemon::tunnelList() {
  auto names = Store->List();
  if (!names) return base::Fail(names.error());
  auto autos = Store->Autoconnects();
  std::set<std::string> autoSet;
  if (autos) autoSet.insert(autos->begin(), autos->end());
  std::lock_guard lock(mu_);
  std::vector<ipc::TunnelInfo> out;
  for (const auto& n : *names) {
    out.push_back(ipc::TunnelInfo{n, active_.contains(n), autoSet.contains(n)});
  }
  return out;
}

Daemon::Result Daemon::list() {
  auto l = tunnelList();
  if (!l) return base::Fail(l.error());
  return json(*l);
}

// The password is cleared in a copy, and the answer tells only whether one is stored. The text can
// go back through put without losing it, since put takes a missing password to mean the stored
// one.
Daemon::Result Daemon::get(const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::NameParams>(params);
  if (!p) return base::Fail(p.error());
  auto cfg = Store->Load(p->Name);
  if (!cfg) return base::Fail(loadErr(cfg.error()));
  conf::Config shown = cfg->Clone();
  shown.Password.clear();
  return json(ipc::GetResult{p->Name, shown.Text(), !cfg->Password.empty()});
}

Daemon::Result Daemon::put(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::PutParams>(params);
  if (!p) return base::Fail(p.error());
  if (!conf::ValidName(p->Name)) {
    return base::Fail(ipc::Errorf(ipc::code::kInvalid, "%s", confstore::ErrInvalidName.Message()));
  }
  if (p->Text.size() > kMaxConfigText) {
    return base::Fail(ipc::Errorf(ipc::code::kInvalid, "the configuration is larger than %d bytes",
                                  kMaxConfigText));
  }
  auto cfg = conf::Parse(p->Text);
  if (!cfg) {
    return base::Fail(ipc::Errorf(ipc::code::kInvalid, "%s", readable(cfg.error().Message())));
  }
  // This looks at the client's own text, before the stored tunnel's files are copied in below, so
  // paths the store already holds pass.
  if (!cfg->CAFiles.empty()) {
    return base::Fail(ipc::Errorf(ipc::code::kInvalid,
                                  "CA files cannot be set over the control socket; use CAData"));
  }
  cfg->Name = p->Name;
  // Loading decides the case: a tunnel that exists is an error with Create and is otherwise merged
  // with the new text; one that is not found is new; one that cannot be read is replaced with a
  // warning.
  auto stored = Store->Load(p->Name);
  if (stored) {
    if (p->Create) {
      return base::Fail(ipc::Errorf(ipc::code::kExists, "%v: %s", confstore::ErrExists, p->Name));
    }
    // Files named by the stored tunnel (from a migrated plain file) and its
    // password stay unless the new text brings its own.
    cfg->CAFiles = stored->CAFiles;
    // An empty password in the new text therefore cannot clear a stored one.
    if (cfg->Password.empty()) cfg->Password = stored->Password;
  } else if (!stored.error().Is(confstore::ErrNotFound)) {
    log.Warn("replacing a configuration that could not be read", slog::String("tunnel", p->Name),
             slog::Any("error", stored.error()));
  }
  if (auto r = Store->Save(*cfg); !r) return base::Fail(storeErr(r.error()));
  log.Info("configuration stored", slog::String("tunnel", p->Name),
           slog::Bool("create", p->Create));
  changedTunnels();
  return empty();
}

// What counts is being in active_, whatever state the engine is in.
base::Result<void> Daemon::notRunning(const std::string& name) {
  std::lock_guard lock(mu_);
  if (active_.contains(name)) {
    return base::Fail(ipc::Errorf(ipc::code::kBusy, "%s is connected; disconnect first", name));
  }
  return base::Ok();
}

// Subscribers are told to reread the list before the result is looked at, so they also see what a
// failed deletion left behind.
Daemon::Result Daemon::remove(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::NameParams>(params);
  if (!p) return base::Fail(p.error());
  log.Info("delete requested", slog::String("tunnel", p->Name));
  if (auto idle = notRunning(p->Name); !idle) return base::Fail(idle.error());
  auto r = Store->Delete(p->Name);
  changedTunnels();
  if (!r) return base::Fail(storeErr(r.error()));
  return empty();
}

// Only the old name is checked for being idle; objections to the new one come from Store->Rename.
Daemon::Result Daemon::rename(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::RenameParams>(params);
  if (!p) return base::Fail(p.error());
  log.Info("rename requested", slog::String("tunnel", p->Name),
           slog::String("new_name", p->NewName));
  if (auto idle = notRunning(p->Name); !idle) return base::Fail(idle.error());
  auto r = Store->Rename(p->Name, p->NewName);
  changedTunnels();
  if (!r) return base::Fail(storeErr(r.error()));
  return empty();
}

// A running tunnel is no obstacle here, since only the stored setting changes. The request says
// "off" where the store takes "on", hence the negation.
Daemon::Result Daemon::autoconnect(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::AutoconnectParams>(params);
  if (!p) return base::Fail(p.error());
  log.Info("autoconnect set", slog::String("tunnel", p->Name), slog::Bool("off", p->Off));
  auto r = Store->SetAutoconnect(p->Name, !p->Off);
  changedTunnels();
  if (!r) return base::Fail(storeErr(r.error()));
  return empty();
}

Daemon::Result Daemon::logs(const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::LogsParams>(params);
  if (!p) return base::Fail(p.error());
  if (!Logs) return json(ipc::Json::array());
  auto records = Logs->Since(p->Since);
  // No records since the given point gives null, while a daemon without a ring gives an empty
  // array above.
  if (records.empty()) return json(nullptr);
  ipc::Json out = ipc::Json::array();
  for (const auto& r : records) out.push_back(r);
  return json(out);
}

Daemon::Result Daemon::shutdown(const slog::Logger& log, const ipc::Json& params) {
  auto p = ipc::DecodeParams<ipc::EmptyParams>(params);
  if (!p) return base::Fail(p.error());
  if (!Shutdown) {
    return base::Fail(ipc::Errorf(ipc::code::kInvalid, "this daemon cannot be stopped this way"));
  }
  log.Info("shutdown requested");
  disconnect("");
  // After the answer has had time to reach the client.
  base::Spawn([stop = Shutdown] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop();
  });
  return empty();
}

}  // namespace daemond
