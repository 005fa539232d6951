/*
 * Turns menu entries and buttons into requests to the model. Handler maps an entry to a closure,
 * and the actions behind it either ask the user through UI or pass their request to Do. Do runs
 * the request through spawn on a background task and posts a failure back to the UI thread as an
 * alert. spawn counts running tasks in a shared record, and the destructor waits for that count to
 * reach zero.
 */
#include "base/atomic_file.h"
#include "base/spawn.h"
#include "controller/controller.h"
#include "i18n/i18n.h"
#include "view/view.h"

namespace controller {

using i18n::T;

Controller::~Controller() {
  std::unique_lock lock(inflight_->mu);
  inflight_->cv.wait(lock, [&] { return inflight_->running == 0; });
}

void Controller::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(inflight_->mu);
    // Counted on the calling thread, before the task starts. If the task counted itself, the
    // destructor could see zero and return while the task was still about to run.
    ++inflight_->running;
  }
  // The task holds its own reference to the record, so the mutex and condition variable stay valid
  // while it unlocks, even if the waiting destructor has already returned.
  base::Spawn([state = inflight_, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(state->mu);
    if (--state->running == 0) state->cv.notify_all();
  });
}

void Controller::Do(std::string title, std::function<base::Result<void>()> work) {
  spawn([ui = UI, title = std::move(title), work = std::move(work)] {
    auto done = work();
    if (done) return;
    // The message is built on the background task, and only the alert runs on the UI thread. The
    // closure holds ui and not the controller, because it may run after the task has been counted
    // out.
    ui->Main([ui, title, text = model::Message(done.error())] { ui->Alert(title, text); });
  });
}

// The closures hold this and a copy of the tunnel's name, so they may outlive the entry but not
// the controller.
std::function<void()> Controller::Handler(const view::Entry& e) {
  using view::Action;
  const std::string t = e.Tunnel;
  switch (e.Act) {
    case Action::kToggle:
      return [this, t] { Toggle(t); };
    case Action::kDisconnect:
      return [this, t] { Disconnect(t); };
    case Action::kEdit:
      return [this, t] { EditTunnel(t); };
    case Action::kExport:
      return [this, t] { Export(t); };
    case Action::kDelete:
      return [this, t] { Delete(t); };
    case Action::kAutoconnect:
      // The new value is fixed when the handler is made: an entry that was checked then turns
      // autoconnect off, however late it is chosen.
      return [this, t, on = !e.Checked] { SetAutoconnect(t, on); };
    case Action::kAddTunnel:
      return [this] { AddTunnel(); };
    case Action::kImport:
      return [this] { Import(); };
    case Action::kManage:
      return [this] { UI->ShowManage(0); };
    case Action::kShowLog:
      return [this] { UI->ShowManage(1); };
    case Action::kInstallService:
      return [this] { UI->InstallDaemon(); };
    case Action::kUninstallService:
      return [this] { UI->UninstallDaemon(); };
    case Action::kRetry:
      return [this] { M->Retry(); };
    case Action::kStartAtLogin:
      return [this] { UI->ToggleStartAtLogin(); };
    case Action::kAbout:
      return [this] { UI->About(); };
    case Action::kQuit:
      return [this] { Quit(); };
    case Action::kNone:
      break;
  }
  // An empty function, which the caller has to test for before calling.
  return {};
}

// Decides from the model's current state: an active tunnel is disconnected, and any other name,
// even one not in the list, gets a connect request.
void Controller::Toggle(const std::string& name) {
  for (const auto& t : M->State().Tunnels) {
    if (t.Name == name && t.Active) return Disconnect(name);
  }
  Do(T("Connect {tunnel}", {{"tunnel", name}}), [m = M, name] { return m->Connect(name); });
}

void Controller::Disconnect(const std::string& name) {
  Do(T("Disconnect"), [m = M, name] { return m->Disconnect(name); });
}

void Controller::SetAutoconnect(const std::string& name, bool on) {
  Do(T("Connect when the {daemon} starts", {{"daemon", Daemon}}),
     [m = M, name, on] { return m->SetAutoconnect(name, on); });
}

void Controller::EditTunnel(const std::string& name) {
  // The request runs on the calling thread because the dialog needs its answer before it can open.
  auto got = M->Get(name);
  if (!got) {
    UI->Alert(T("Edit {tunnel}", {{"tunnel", name}}), model::Message(got.error()));
    return;
  }
  UI->Edit(name, name, got->Text, got->HasPassword);
}

void Controller::AddTunnel() {
  UI->Edit("", "", std::string(kNewTunnelTemplate), false);
}

void Controller::Delete(const std::string& name) {
  if (!UI->Confirm(T("Delete {tunnel}?", {{"tunnel", name}}),
                   T("Its configuration and stored password are removed."), T("Delete"))) {
    return;
  }
  Do(T("Delete {tunnel}", {{"tunnel", name}}), [m = M, name] { return m->Delete(name); });
}

// Expects bare "\n" line ends: with CRLF set, "a\nb\n" is written as "a\r\nb\r\n". The text is
// converted in full first, so the file is still replaced in a single atomic write.
base::Result<void> Controller::writeUserFile(const std::string& path, std::string_view text) const {
  if (!CRLF) return base::WriteFileAtomic(path, text);
  std::string crlf;
  // Leaves room for one line end per 16 characters, so 1600 characters reserve 1700. Shorter lines
  // only make the string grow.
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return base::WriteFileAtomic(path, crlf);
}

void Controller::Export(const std::string& name) {
  const std::string title = T("Export {tunnel}", {{"tunnel", name}});
  const std::string path = UI->SaveFile(title, name + ".conf");
  if (path.empty()) return;
  // The file dialog has already closed on the UI thread; fetching and writing happen in the
  // background. Using this there is fine because the destructor waits for the task.
  Do(title, [this, name, path]() -> base::Result<void> {
    auto got = M->Get(name);
    if (!got) return base::Fail(got.error());
    return writeUserFile(path, got->Text);
  });
}

void Controller::SaveLog() {
  const std::string title = T("Save the log");
  const std::string path = UI->SaveFile(title, "vesperlin-log.txt");
  if (path.empty()) return;
  if (auto w = writeUserFile(path, view::LogLines(M->Logs())); !w) {
    UI->Alert(title, w.error().Message());
  }
}

void Controller::Quit() {
  // Being offline is not reported, as there is then no service to stop. Other failures are shown,
  // and the app quits in either case.
  if (auto r = M->Shutdown(); !r && !r.error().Is(model::kOffline)) {
    UI->Alert(T("Quit"), T("The Vesperlin {daemon} could not be stopped: {err}",
                           {{"daemon", Daemon}, {"err", model::Message(r.error())}}));
  }
  UI->Quit();
}

}  // namespace controller
