/*
 * Builds the notification-area menu as a tree of plain entries. Menu starts with the status line
 * from Describe, adds what fits the connection state, and ends with entries that do not depend on
 * it. Each tunnel gets a submenu from tunnelMenu, which takes its information lines from Details.
 * An entry carries an Action and, where one is concerned, a tunnel name; nothing is carried out
 * here.
 */
#include "i18n/i18n.h"
#include "view/view.h"

namespace view {

using i18n::T;

namespace {

// Act stays kNone. A tunnel's own entry is built this way too, since it opens a submenu and does
// nothing itself.
Entry info(std::string title, std::string tunnel = {}) {
  Entry e;
  e.Title = std::move(title);
  e.Tunnel = std::move(tunnel);
  return e;
}

Entry action(std::string title, Action a, std::string tunnel = {}) {
  Entry e;
  e.Title = std::move(title);
  e.Act = a;
  e.Tunnel = std::move(tunnel);
  return e;
}

Entry separator() {
  Entry e;
  e.Separator = true;
  return e;
}

// kOther counts as installed, so such a service is offered an update or a reinstall, and can be
// uninstalled.
bool installed(Installation i) {
  return i == Installation::kCurrent || i == Installation::kOther;
}

std::vector<Entry> tunnelMenu(const ipc::TunnelInfo& t, const model::State& st,
                              const i18n::Args& dm) {
  std::vector<Entry> out;
  // Goes by Active and not by the engine's state, so a tunnel that was refused but is still active
  // offers Disconnect.
  out.push_back(t.Active ? action(T("Disconnect"), Action::kDisconnect, t.Name)
                         : action(T("Connect"), Action::kToggle, t.Name));
  const ipc::Status* s = FindStatus(st.Status, t.Name);
  // Details makes the same test and would answer with a lone "Status: Inactive"; testing first
  // spares the submenu that line and its separator.
  if (st.Conn == model::Conn::kOnline && s && s->Engine.State != engine::State::kDisconnected) {
    out.push_back(separator());
    for (const auto& d : Details(t.Name, st)) out.push_back(info(DetailLine(d), t.Name));
  }
  out.push_back(separator());
  out.push_back(action(T("Edit…"), Action::kEdit, t.Name));
  out.push_back(action(T("Export…"), Action::kExport, t.Name));
  Entry del = action(T("Delete…"), Action::kDelete, t.Name);
  // Matches DeleteEnabled in ManageTunnels: an active tunnel has to be disconnected first.
  del.Disabled = t.Active;
  out.push_back(std::move(del));
  Entry autoconnect =
      action(T("Connect When the {daemon} Starts", dm), Action::kAutoconnect, t.Name);
  autoconnect.Checked = t.Autoconnect;
  out.push_back(std::move(autoconnect));
  return out;
}

}  // namespace

MenuOptions DefaultMenuOptions(Installation installed, bool startAtLogin) {
  MenuOptions o;
  o.Daemon = T("service");
  o.Installation = installed;
  o.StartAtLogin = T("Start at sign-in");
  o.StartAtLoginOn = startAtLogin;
  o.Quit = T("Exit");
  o.Hint = T("Ask an administrator to add you to \"vesperlin Users\"");
  return o;
}

std::vector<Entry> Menu(const model::State& st, const MenuOptions& o) {
  // In the menu the service's word reads as a title.
  const std::string daemon = capitalize(o.Daemon);
  const i18n::Args dm = {{"daemon", daemon}};
  const bool isInstalled = installed(o.Installation);

  std::vector<Entry> out;
  // Describe gets the capitalised word too, so the status line names the service as the entries
  // below do.
  out.push_back(info(Describe(daemon, st).Line));
  switch (st.Conn) {
    case model::Conn::kOnline:
      // The service is usable in this state, so the update is offered along with the tunnels and
      // not in their place.
      if (o.Installation == Installation::kOther) {
        out.push_back(action(T("Update the {daemon}…", dm), Action::kInstallService));
      }
      out.push_back(separator());
      if (st.Tunnels.empty()) out.push_back(info(T("No tunnels yet")));
      for (const auto& t : st.Tunnels) {
        // The title is escaped for display, while Tunnel keeps the name as it is, to identify the
        // tunnel to the operation.
        Entry e = info(shown(t.Name), t.Name);
        e.Checked = t.Active;
        e.Children = tunnelMenu(t, st, dm);
        out.push_back(std::move(e));
      }
      out.push_back(separator());
      out.push_back(action(T("Add Tunnel…"), Action::kAddTunnel));
      out.push_back(action(T("Import Tunnels…"), Action::kImport));
      break;
    case model::Conn::kUnavailable:
      out.push_back(
          action(isInstalled ? T("Reinstall the {daemon}…", dm) : T("Install the {daemon}…", dm),
                 Action::kInstallService));
      out.push_back(action(T("Try Again"), Action::kRetry));
      break;
    case model::Conn::kDenied:
      if (!o.Hint.empty()) out.push_back(info(o.Hint));
      break;
    case model::Conn::kIncompatible:
      out.push_back(
          action(isInstalled ? T("Update the {daemon}…", dm) : T("Install the {daemon}…", dm),
                 Action::kInstallService));
      break;
    // While the service is still being looked for, the status line stands alone above the common
    // entries.
    default:
      break;
  }
  out.push_back(action(T("Manage Tunnels…"), Action::kManage));
  out.push_back(action(T("Show Log…"), Action::kShowLog));
  // Depends on the installation alone, so the entry is there even when the service is down or
  // denies access.
  if (isInstalled) {
    out.push_back(action(T("Uninstall the {daemon}…", dm), Action::kUninstallService));
  }
  out.push_back(separator());
  Entry login = action(o.StartAtLogin, Action::kStartAtLogin);
  login.Checked = o.StartAtLoginOn;
  out.push_back(std::move(login));
  out.push_back(action(T("About Vesperlin"), Action::kAbout));
  out.push_back(action(o.Quit, Action::kQuit));
  return out;
}

}  // namespace view
