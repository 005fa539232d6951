/*
 * Keeps the list of tunnels to connect at start in one small text file. A change reads and parses
 * the whole list, edits it in memory and replaces the file, or removes the file once no name is
 * left. A missing file therefore reads as an empty list.
 */
#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "confstore/confstore.h"
#include "confstore/decode.h"
#include "confstore/files.h"

namespace confstore {

namespace {

constexpr std::string_view kAutoconnect = ".autoconnect";

}  // namespace

base::Result<std::vector<std::string>> parseAutoconnect(std::string_view text) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (std::string_view line : base::Split(text, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!conf::ValidName(line)) {
      return base::Fail(base::Errorf("%s: %w", kAutoconnect, ErrInvalidName));
    }
    // insert reports true for a first occurrence only, so "a", "b", "a" gives a, b in file order.
    if (seen.insert(line).second) names.emplace_back(line);
  }
  return names;
}

base::Result<std::vector<std::string>> Store::Autoconnects() const {
  auto text = readFile(file(kAutoconnect));
  if (!text) return base::Fail(text.error());
  if (!*text) return std::vector<std::string>{};
  return parseAutoconnect(**text);
}

base::Result<void> Store::SetAutoconnect(std::string_view name, bool on) const {
  const std::string target = file(kAutoconnect);
  auto clear = [&]() -> base::Result<void> {
    auto r = removeFile(target);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // Clearing does not parse the list, so it works even when the file holds an invalid name.
  if (name.empty() && !on) return clear();
  if (!conf::ValidName(name)) return base::Fail(ErrInvalidName);
  // Only adding needs the tunnel to exist; a name can still be taken off after its tunnel is gone.
  if (on) {
    auto has = exists(name);
    if (!has) return base::Fail(has.error());
    if (!*has) return base::Fail(base::Errorf("%w: %s", ErrNotFound, name));
  }
  auto list = Autoconnects();
  if (!list) return base::Fail(list.error());
  auto it = std::find(list->begin(), list->end(), name);
  // The list is already as asked, so nothing is written.
  if (on == (it != list->end())) return base::Ok();
  if (on) {
    list->emplace_back(name);
  } else {
    list->erase(it);
  }
  if (list->empty()) return clear();
  return writeAtomic(target, base::Join(*list, "\n") + "\n");
}

}  // namespace confstore
