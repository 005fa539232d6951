// The service's configuration store: one directory that only the service and
// administrators can open, holding each tunnel's file (sealed, so that a
// copy is useless elsewhere), each tunnel's rules, the service-wide settings
// and the list of tunnels that connect at start.
//
//   NAME.conf.dpapi       the sealed tunnel file
//   NAME.rule             the tunnel's rules, turned on
//   NAME.rule.disabled    the tunnel's rules, turned off
//   settings.json         {"rules_mode": ...}
//   .autoconnect          tunnel names, one a line
//   .tmp-DIGITS           a file being written (removed by Open if left over)
//   NAME.conf             a plain tunnel file an administrator dropped in; Migrate seals it
//
// The store keeps no cache and takes no lock: every operation goes to the
// file system, and every write replaces a whole file atomically, so a reader
// sees the old file or the new one, never a mix. Several threads may use one
// Store; read-modify-write operations (SetAutoconnect, Rename, EnableRules)
// racing on the same file end with the later write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conf/conf.h"
#include "confstore/sealer.h"
#include "rules/rules.h"

namespace confstore {

// The kinds of failure callers tell apart. They come wrapped with the tunnel
// name ("no such tunnel: office"); test them with Is, never by text.
extern const base::Error ErrNotFound;     // "no such tunnel"
extern const base::Error ErrExists;       // "a tunnel with this name exists"
extern const base::Error ErrInvalidName;  // "invalid tunnel name: 1 to 15 of a-z A-Z 0-9 _ = + . -"

// Size limits of what the store reads and writes.
inline constexpr std::size_t kMaxSmallFile = 132096;  // sealed files and .autoconnect: below this
inline constexpr std::size_t kMaxRules =
    rules::kMaxText;  // rule files and settings.json: at most this

// The rules text of a tunnel and whether it is turned on.
struct RulesText {
  std::string Text;
  bool Enabled = false;
};

// The names Migrate sealed, and one error joining every failure (if any).
struct Migrated {
  std::vector<std::string> Names;
  std::optional<base::Error> Err;
};

// The default configuration directory of this platform.
std::string DefaultDir();

class Store {
 public:
  std::string Dir;

  Store(std::string dir, std::shared_ptr<const Sealer> sealer);

  // The names of the stored tunnels, in byte order.
  base::Result<std::vector<std::string>> List() const;
  // The stored tunnel with its Name set.
  base::Result<conf::Config> Load(std::string_view name) const;
  // Validates, prints, seals and stores the tunnel under its Name.
  base::Result<void> Save(const conf::Config& c) const;
  // Removes the tunnel, its rules and its autoconnect entry.
  base::Result<void> Delete(std::string_view name) const;
  // Moves the tunnel, its rules and its autoconnect entry (to the end of the
  // list) to a new name; nothing is rolled back after the tunnel file moved.
  base::Result<void> Rename(std::string_view oldName, std::string_view newName) const;

  // The autoconnect list in file order.
  base::Result<std::vector<std::string>> Autoconnects() const;
  // Adds the tunnel to (on) or takes it off the list; an empty name with
  // on = false clears the whole list.
  base::Result<void> SetAutoconnect(std::string_view name, bool on) const;

  // Seals every plain NAME.conf in the directory and removes it. Never stops
  // at the first failure.
  Migrated Migrate() const;

  // The tunnel's rules; an empty text and off when it has none.
  base::Result<RulesText> Rules(std::string_view name) const;
  // The tunnel's rules parsed, when they exist and are on (otherwise Set is
  // null and there are no warnings).
  base::Result<rules::Parsed> ParseRules(std::string_view name) const;
  // Stores a rules text (kept as it is, in its current on/off state; the
  // first rules of a tunnel are stored off); a blank text removes the rules.
  // Returns the parser's warnings.
  base::Result<std::vector<std::string>> PutRules(std::string_view name,
                                                  std::string_view text) const;
  // Turns the tunnel's rules on or off.
  base::Result<void> EnableRules(std::string_view name, bool on) const;

  // The stored rules mode: "userspace" when unset; any other stored text is
  // returned as it is (callers treat all but "native" as userspace).
  base::Result<std::string> Settings() const;
  // Stores "userspace" or "native".
  base::Result<void> SetRulesMode(std::string_view mode) const;

 private:
  std::string path(std::string_view name) const;
  std::string rulePath(std::string_view name, bool enabled) const;
  std::string file(std::string_view leaf) const;
  base::Result<bool> exists(std::string_view name) const;
  base::Result<void> writeAtomic(const std::string& target, std::string_view data) const;

  std::shared_ptr<const Sealer> sealer_;
};

// Prepares the directory (created with its parents, access limited to the
// service and administrators, leftover temporary files removed) and returns
// a store for it that seals with this platform's sealer.
base::Result<Store> Open(const std::string& dir);
// The same with the given sealer.
base::Result<Store> Open(const std::string& dir, std::shared_ptr<const Sealer> sealer);

}  // namespace confstore
