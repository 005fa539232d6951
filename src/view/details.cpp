/*
 * Builds the label and value lines of one tunnel and, from them, the contents of the tunnels
 * window. Details goes through a tunnel's status and leaves out lines that have no value to show.
 * ManageTunnels settles the selected tunnel first and then derives the details and the tunnel
 * buttons from it, so a null selection switches them all off.
 */
#include "base/strings.h"
#include "i18n/i18n.h"
#include "view/view.h"

namespace view {

using i18n::T;

namespace {

// Addresses in their text forms; an IPv6 zone is the service's text, so the
// whole is made safe to show.
template <class Seq>
std::string joined(const Seq& items) {
  return shown(base::Join(items, ", "));
}

std::string serverText(const engine::Status& s) {
  std::string addr = shown(s.Server.String());
  if (s.Interface.empty()) return addr;
  return T("{server} via {interface}", {{"server", addr}, {"interface", shown(s.Interface)}});
}

}  // namespace

std::string DetailLine(const Detail& d) {
  return T("{label}: {value}", {{"label", d.Label}, {"value", d.Value}});
}

std::vector<Detail> Details(std::string_view name, const model::State& st) {
  const ipc::Status* found = FindStatus(st.Status, name);
  // A status still held in the record is ignored unless the connection is online. A tunnel without
  // a status reads the same as a disconnected one.
  if (st.Conn != model::Conn::kOnline || !found ||
      found->Engine.State == engine::State::kDisconnected) {
    return {{T("Status"), T("Inactive")}};
  }
  const engine::Status& s = found->Engine;
  std::vector<Detail> out;
  out.push_back({T("Status"), capitalize(stateLine(s))});
  // A time equal to a default-constructed one counts as unset and gets no line.
  if (s.Since != engine::Time{}) out.push_back({T("Since"), LocalDateTime(s.Since)});
  if (s.State == engine::State::kRefused || s.State == engine::State::kStopped) {
    if (!s.LastError.empty()) out.push_back({T("Error"), firstLine(s.LastError)});
    // A refused or stopped tunnel ends here: server, addresses and traffic are left out even if
    // the record holds them.
    return out;
  }
  if (s.Server.IsValid() && s.Server.Port() != 0) out.push_back({T("Server"), serverText(s)});
  if (s.State == engine::State::kReconnecting) {
    if (!s.LastError.empty()) out.push_back({T("Last error"), firstLine(s.LastError)});
    if (s.NextRetry != engine::Time{}) out.push_back({T("Next try"), LocalTime(s.NextRetry)});
  }
  if (!s.Addresses.empty()) out.push_back({T("Addresses"), joined(s.Addresses)});
  if (!s.Routes.empty()) out.push_back({T("Routes"), joined(s.Routes)});
  if (!s.DNS.empty()) out.push_back({T("DNS (offered)"), joined(s.DNS)});
  if (!found->Conflicts.empty()) {
    std::vector<std::string> texts;
    for (const auto& c : found->Conflicts) texts.push_back(ConflictText(ConflictFrom(c)));
    out.push_back({T("Route conflicts"), base::Join(texts, "; ")});
  }
  // The service counts traffic for its most recent tunnel only (the top-level
  // record); another connected tunnel's counters are not known here.
  if (s.State == engine::State::kConnected && found->Tunnel == st.Status.Tunnel) {
    out.push_back({T("Transfer"), T("{received} received, {sent} sent",
                                    {{"received", FormatBytes(st.Stats.RxBytes)},
                                     {"sent", FormatBytes(st.Stats.TxBytes)}})});
    if (st.Stats.Dropped != 0) {
      out.push_back({T("Dropped"), DropsText(st.Stats.Dropped, st.Stats.Drops)});
    }
  }
  return out;
}

ManageView ManageTunnels(std::string_view selected, const model::State& st) {
  ManageView v;
  const bool online = st.Conn == model::Conn::kOnline;
  const ipc::TunnelInfo* sel = nullptr;
  if (online) {
    for (const auto& t : st.Tunnels) {
      Row r{shown(t.Name), t.Active, ""};
      // Only an active tunnel is looked up, so an inactive row keeps an empty State.
      const ipc::Status* s = t.Active ? FindStatus(st.Status, t.Name) : nullptr;
      if (s) r.State = StateName(s->Engine.State);
      if (t.Name == selected) {
        // The number of rows so far is the index this row is about to get, so this must come
        // before the push_back below.
        v.Selected = static_cast<int>(v.Rows.size());
        sel = &t;
      }
      v.Rows.push_back(std::move(r));
    }
    // When no tunnel bears the selected name, the first one is taken, so a list that is not empty
    // has a selection.
    if (!sel && !st.Tunnels.empty()) {
      v.Selected = 0;
      sel = &st.Tunnels.front();
    }
  }
  if (sel) {
    for (const auto& d : Details(sel->Name, st)) v.Details.push_back(DetailLine(d));
  } else if (online) {
    v.Details.push_back(T("No tunnels yet: add one, or import a configuration file."));
  }
  v.Connect = sel && sel->Active ? T("Disconnect") : T("Connect");
  // Offline, sel stays null and all of these are off. Deleting asks for more than a selection: the
  // tunnel must also be inactive.
  v.ConnectEnabled = v.EditEnabled = v.ExportEnabled = v.AutoconnectEnabled = sel != nullptr;
  v.DeleteEnabled = sel && !sel->Active;
  v.AddEnabled = v.ImportEnabled = online;
  v.AutoconnectChecked = sel && sel->Autoconnect;
  return v;
}

}  // namespace view
