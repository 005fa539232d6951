// The records that the app's presentation computes and the shell shows: the
// notification-area menu as a tree of entries, the icon and balloon kinds,
// tunnel details and the rows of the tunnels table. Plain values, no windows.
#pragma once

#include <string>
#include <vector>

namespace view {

// What choosing a menu entry does; the controller maps each to an operation.
enum class Action : int {
  kNone = 0,  // an information line, shown disabled
  kToggle = 1,
  kDisconnect = 2,
  kEdit = 3,
  kExport = 4,
  kDelete = 5,
  kAutoconnect = 6,
  kAddTunnel = 7,
  kImport = 8,
  kManage = 9,  // the menu's default entry
  kShowLog = 10,
  kInstallService = 11,
  kUninstallService = 12,
  kRetry = 13,
  kStartAtLogin = 14,
  kAbout = 15,
  kQuit = 16,
};

// One entry of the notification-area menu. With children it opens a submenu
// and has no action; a separator ignores the other fields.
struct Entry {
  bool Separator = false;
  std::string Title;
  Action Act = Action::kNone;
  std::string Tunnel;  // the tunnel a tunnel action concerns
  bool Checked = false;
  bool Disabled = false;
  std::vector<Entry> Children;

  bool operator==(const Entry&) const = default;
};

enum class Icon : int {
  kOffline = 0,     // the service cannot be used
  kIdle = 1,        // no tunnel busy
  kConnecting = 2,  // connecting or reconnecting
  kConnected = 3,
  kError = 4,  // refused, or stopped on an error
};

// The kind of balloon the shell raises.
enum class Notify : int {
  kNone = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
};

// One line of a tunnel's details, shown as "{label}: {value}".
struct Detail {
  std::string Label;
  std::string Value;
  bool operator==(const Detail&) const = default;
};

// One line of the tunnels table.
struct Row {
  std::string Name;
  bool Active = false;
  std::string State;
  bool operator==(const Row&) const = default;
};

// A configuration ready to be stored.
struct Edit {
  std::string Name;
  std::string Text;
  bool operator==(const Edit&) const = default;
};

}  // namespace view
