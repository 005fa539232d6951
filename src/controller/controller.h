// The user's actions turned into requests to the service. Menu entries,
// buttons and dialog results of any shell land here; requests go through the
// model, failures come back through the small UI interface the shell
// implements. No windows here, so every shell shares this logic.
//
// Actions are called on the UI thread. Work that may take a while runs on a
// background task of its own (Do) and returns to the UI thread through
// UI::Main; a few short requests (opening the edit dialog, saving from it,
// importing, saving the log, quitting) run on the calling thread, each within
// the model's request deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "view/entry.h"

namespace controller {

// What the shell does for the controller. Every operation is called on the
// UI thread, except Main, which may be called from any thread.
class UI {
 public:
  virtual ~UI() = default;

  virtual void About() = 0;
  // A modal message with a warning icon and an OK button.
  virtual void Alert(const std::string& title, const std::string& text) = 0;
  // The tunnel list or a configuration changed at the user's request.
  virtual void Changed() = 0;
  // A yes/no question; true when confirmed. `label` names the confirming
  // button for shells that show one.
  virtual bool Confirm(const std::string& title, const std::string& text,
                       const std::string& label) = 0;
  // Opens the edit dialog and returns when it closes; an empty old name
  // means a new tunnel.
  virtual void Edit(const std::string& oldName, const std::string& name, const std::string& text,
                    bool hasPassword) = 0;
  virtual void InstallDaemon() = 0;
  // Runs `op` on the UI thread, later.
  virtual void Main(std::function<void()> op) = 0;
  // The tunnel files chosen; empty when cancelled.
  virtual std::vector<std::string> OpenConfigs(const std::string& title) = 0;
  // Ends the app's message loop.
  virtual void Quit() = 0;
  // Where to save; empty when cancelled.
  virtual std::string SaveFile(const std::string& title, const std::string& suggested) = 0;
  // The manage window on tab 0 (tunnels) or 1 (log).
  virtual void ShowManage(int tab) = 0;
  virtual void ToggleStartAtLogin() = 0;
  virtual void UninstallDaemon() = 0;
};

// One line of the rules page.
struct RuleRow {
  std::string Prefix;  // canonical, or empty for a new line
  std::string Action;  // "proxy", "direct", or "?"
  bool operator==(const RuleRow&) const = default;
};

// The rules of one tunnel as the rules page edits them.
struct RulesTab {
  std::string Name;
  std::vector<RuleRow> Rows;  // in order, without the fallback
  std::string Fallback = "proxy";
  bool Enabled = false;
  bool Native = false;  // the service's rules mode is "native"
  bool Exists = false;  // rules are stored for the tunnel, or were saved here

  // The rule file: every row with a prefix, then the catch-all rule with the
  // fallback. A bad prefix or action fails with the rule parser's message.
  base::Result<std::string> Text() const;
  // Sets row i's prefix to the canonical form of the trimmed text; a bad
  // index or prefix leaves the row as it was.
  base::Result<void> SetPrefix(int i, std::string_view text);
  // A new row (no prefix, "direct") after row i, i clamped to the rows;
  // returns its index. i = -1 puts it first.
  int Insert(int i);
  // Removes every row without a prefix.
  void DropEmpty();

  bool operator==(const RulesTab&) const = default;
};

// What LoadRules found: no tab when the service could not be asked; a tab
// and an error when the stored rules do not parse (the rows read so far).
struct LoadedRules {
  std::optional<RulesTab> Tab;
  std::optional<base::Error> Err;
};

// The configuration text a new tunnel starts from.
inline constexpr std::string_view kNewTunnelTemplate = "[Server]\nURL = https://\nClient = \n";

class Controller {
 public:
  model::Model* M = nullptr;     // every request goes through it
  controller::UI* UI = nullptr;  // the shell
  std::string Daemon;            // filled into "{daemon}": the translation of "service"
  bool CRLF = false;             // files written get "\r\n" line ends

  Controller() = default;
  Controller(model::Model* m, controller::UI* ui, std::string daemon, bool crlf)
      : M(m), UI(ui), Daemon(std::move(daemon)), CRLF(crlf) {}
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Waits for the background work still running (each within the model's
  // request deadline), since it uses the model and the shell.
  ~Controller();

  // The operation a menu entry runs when chosen; empty for entries without
  // an action.
  std::function<void()> Handler(const view::Entry& e);

  // Runs `work` on a background task and returns at once; a failure is shown
  // as an alert with `title` and the request's message.
  void Do(std::string title, std::function<base::Result<void>()> work);

  void Toggle(const std::string& name);
  void Disconnect(const std::string& name);
  void SetAutoconnect(const std::string& name, bool on);
  void EditTunnel(const std::string& name);
  void AddTunnel();
  // Stores the edit dialog's configuration, renaming the tunnel first when
  // its name changed; the name the tunnel bears afterwards, and whether all
  // of it was saved.
  std::pair<std::string, bool> Save(const std::string& oldName, const std::string& name,
                                    const std::string& text, const std::string& password);
  void Import();
  void ImportFiles(const std::vector<std::string>& paths);
  void Delete(const std::string& name);
  void Export(const std::string& name);
  void SaveLog();
  void Quit();

  LoadedRules LoadRules(const std::string& name);
  void SaveRules(RulesTab& tab);
  void EnableRules(const std::string& name, bool on);
  void SetNativeMode(bool native);
  // Adds the prefixes of a list (an https URL or a local file) with an
  // action; `done`, when given, gets the number added on the UI thread.
  void LoadList(const std::string& name, const std::string& source, const std::string& action,
                std::function<void(std::int64_t)> done = {});
  // Merges a rule file (an https URL or a local file) into the tunnel's rules.
  void LoadRuleFile(const std::string& name, const std::string& source,
                    std::function<void(std::int64_t)> done = {});

 private:
  using request =
      std::function<base::Result<std::int64_t>(const std::string& url, const std::string& text)>;
  void load(std::string title, const std::string& source, request send,
            std::function<void(std::int64_t)> done);
  // Writes a text the user asked for to `path`, with CRLF line ends when set.
  base::Result<void> writeUserFile(const std::string& path, std::string_view text) const;
  void spawn(std::function<void()> fn);

  // Background tasks still running; the destructor waits for none.
  struct inflight {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<inflight> inflight_ = std::make_shared<inflight>();
};

}  // namespace controller
