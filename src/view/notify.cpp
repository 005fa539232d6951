/*
 * Compares two records of the service and picks the one balloon to raise, or none. Notify indexes
 * both records by tunnel and goes over the new one twice: first for new route conflicts, then for
 * moves and state changes. The first find returns, so a conflict in one tunnel hides a state
 * change in another. Within a pass the tunnels come in order of name, as the maps are sorted.
 */
#include <algorithm>
#include <map>

#include "i18n/i18n.h"
#include "view/view.h"

namespace view {

using i18n::T;

namespace {

// Each tunnel's status in a record: the top level when it names a tunnel,
// and every entry of the active list.
std::map<std::string, const ipc::Status*> byTunnel(const ipc::Status& rec) {
  // The pointers lead into rec, which must outlive the map. An active entry is written last and
  // replaces the top level for the same tunnel, the same preference as in FindStatus.
  std::map<std::string, const ipc::Status*> out;
  if (!rec.Tunnel.empty()) out[rec.Tunnel] = &rec;
  for (const auto& s : rec.Active) out[s.Tunnel] = &s;
  return out;
}

// Null, for a tunnel with no earlier status, gives an empty list, so all its conflicts count as
// new.
std::vector<Conflict> conflicts(const ipc::Status* s) {
  std::vector<Conflict> out;
  if (s) {
    for (const auto& j : s->Conflicts) out.push_back(ConflictFrom(j));
  }
  return out;
}

Balloon notifyOne(const std::string& beforeName, const engine::Status& before,
                  const std::string& name, const engine::Status& after) {
  using engine::State;
  // Only a change of state is told; a new error text in the same state raises nothing.
  if (beforeName == name && before.State == after.State) return {};
  const std::string tunnel = shown(name);
  switch (after.State) {
    case State::kConnected:
      if (before.State == State::kReconnecting) {
        return {Notify::kInfo, T("Reconnected"),
                T("{tunnel} is connected again.", {{"tunnel", tunnel}})};
      }
      return {Notify::kInfo, T("Connected"),
              T("{tunnel} is connected over {transport}.",
                {{"tunnel", tunnel}, {"transport", TransportName(after.Transport)}})};
    case State::kReconnecting:
      // A tunnel that was not connected before has lost nothing, so it gets no warning.
      if (before.State != State::kConnected) return {};
      return {Notify::kWarning, T("Connection lost"),
              T("{tunnel} lost its connection; traffic is held until it reconnects.",
                {{"tunnel", tunnel}})};
    case State::kRefused:
      return {Notify::kError, T("Refused"),
              T("{tunnel}: the server refused the client or password, or the URL is wrong.",
                {{"tunnel", tunnel}})};
    case State::kStopped:
      if (!after.LastError.empty()) {
        return {
            Notify::kError, T("Stopped"),
            T("{tunnel}: {error}", {{"tunnel", tunnel}, {"error", firstLine(after.LastError)}})};
      }
      // Without an error text, a stop is told only if there was a connection; stopping while still
      // connecting is silent.
      if (before.State == State::kConnected || before.State == State::kReconnecting) {
        return {Notify::kInfo, T("Disconnected"),
                T("{tunnel} is disconnected.", {{"tunnel", tunnel}})};
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

Balloon Notify(const ipc::Status& before, const ipc::Status& after) {
  const auto was = byTunnel(before);
  const auto now = byTunnel(after);
  auto previous = [&](const std::string& name) -> const ipc::Status* {
    auto it = was.find(name);
    return it == was.end() ? nullptr : it->second;
  };

  // Tunnels that are missing from the new record are not visited and raise nothing.
  for (const auto& [name, s] : now) {
    const auto old = conflicts(previous(name));
    for (const auto& c : conflicts(s)) {
      if (std::find(old.begin(), old.end(), c) != old.end()) continue;
      return {Notify::kWarning, T("Routes overlap"),
              T("{tunnel}: {conflict}", {{"tunnel", shown(name)}, {"conflict", ConflictText(c)}})};
    }
  }

  // Stands in for the earlier status of a tunnel that had none.
  static const ipc::Status kNone;
  for (const auto& [name, s] : now) {
    const ipc::Status* p = previous(name);
    const ipc::Status& old = p ? *p : kNone;
    // Comes before the state check, so a move wins over a state change of the same tunnel. An
    // address already in the old record is not told again.
    if (!s->Engine.MovedTo.empty() && s->Engine.MovedTo != old.Engine.MovedTo) {
      return {Notify::kInfo, T("Tunnel moved"),
              T("{tunnel} moved to {url}; the tunnel now uses it.",
                {{"tunnel", shown(name)}, {"url", shown(s->Engine.MovedTo)}})};
    }
    Balloon b = notifyOne(old.Tunnel, old.Engine, name, s->Engine);
    if (b.Kind != Notify::kNone) return b;
  }
  return {};
}

}  // namespace view
