// The app's presentation as pure functions of the model's state: the icon,
// tooltip and status line, the notification-area menu, the balloon to raise
// when the service's status changes, a tunnel's details, the tunnels page,
// the banner of the manage window, configuration and log texts, and the
// check of an edited configuration before it is saved. Nothing here touches
// a window or keeps state, so every shell (and vesperlinctl watch) shows the
// same texts.
//
// `daemon` is the word for the service filled into "{daemon}" (the
// translation of "service").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/records.h"
#include "model/model.h"
#include "ringlog/ringlog.h"
#include "view/entry.h"
#include "view/texts.h"

namespace view {

struct Description {
  view::Icon Icon = view::Icon::kOffline;
  std::string Tooltip;  // at most 127 characters
  std::string Line;     // the status line
  std::string Tunnel;   // the busy tunnel, when online and one is busy
};

Description Describe(std::string_view daemon, const model::State& st);

// Whether the service is installed, and the same program as the running one.
enum class Installation : int {
  kNotInstalled = 0,
  kCurrent = 1,
  kOther = 2,
};

// What the shell adds to the state for the menu.
struct MenuOptions {
  std::string Daemon;  // T("service")
  view::Installation Installation = view::Installation::kNotInstalled;
  std::string StartAtLogin;  // T("Start at sign-in")
  bool StartAtLoginOn = false;
  std::string Quit;  // T("Exit")
  std::string Hint;  // shown when the service refuses the user
};

// MenuOptions with the standard labels.
MenuOptions DefaultMenuOptions(view::Installation installed, bool startAtLogin);

// The notification-area menu, top to bottom.
std::vector<Entry> Menu(const model::State& st, const MenuOptions& o);

// A tunnel's details; a single "Status: Inactive" line when it is not busy.
std::vector<Detail> Details(std::string_view name, const model::State& st);

// T("{label}: {value}").
std::string DetailLine(const Detail& d);

// What the tunnels page shows.
struct ManageView {
  std::vector<Row> Rows;
  int Selected = -1;
  std::vector<std::string> Details;
  std::string Connect;  // the connect button's label
  bool ConnectEnabled = false;
  bool EditEnabled = false;
  bool ExportEnabled = false;
  bool DeleteEnabled = false;
  bool AddEnabled = false;
  bool ImportEnabled = false;
  bool AutoconnectEnabled = false;
  bool AutoconnectChecked = false;
  bool operator==(const ManageView&) const = default;
};

ManageView ManageTunnels(std::string_view selected, const model::State& st);

// A balloon: its kind (Notify::kNone for none), title and text.
struct Balloon {
  view::Notify Kind = view::Notify::kNone;
  std::string Title;
  std::string Text;
  bool operator==(const Balloon&) const = default;
};

// The balloon to raise when the service's status record goes from `before`
// to `after`: a new route conflict first, then a tunnel that moved or whose
// state changed; at most one.
Balloon Notify(const ipc::Status& before, const ipc::Status& after);

// The text above the manage window's tabs, and whether it offers to install
// the service; empty while online.
struct BannerView {
  std::string Text;
  bool Install = false;
  bool operator==(const BannerView&) const = default;
};

BannerView Banner(std::string_view daemon, std::string_view notRunning, std::string_view denied,
                  std::string_view hint, const model::State& st);

// A stored tunnel's configuration as shown: with a comment that the
// password is stored, or "(message)" when it could not be read.
std::string ConfigText(const base::Result<ipc::GetResult>& got);

// Each line as a "# " comment, a blank line, then the text.
std::string ConfigView(const std::vector<std::string>& lines, std::string_view text);

// The check before the edit dialog saves: the trimmed, valid name and the
// configuration printed again with the typed password (if any) in it.
base::Result<Edit> Prepare(std::string_view name, std::string_view text, std::string_view password,
                           bool create);

// A log record as "message key=value ...", keys in order.
std::string LogText(const ringlog::Record& r);

// One line per record: local time, level, LogText.
std::string LogLines(const std::vector<ringlog::Record>& records);

}  // namespace view
