/*
 * Turns a file path into a named tunnel record. The name is taken from the path and checked before
 * the file is read; then the text is parsed and the name added.
 */
#include "base/file.h"
#include "base/fmt.h"
#include "conf/conf.h"

namespace conf {
namespace {

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with('\\'))) path.remove_suffix(1);
  std::size_t slash = path.find_last_of("/\\");
  // A path of nothing but slashes has shrunk to one, which is kept here and then fails ValidName.
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '=' || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> NameFromPath(std::string_view path) {
  std::string_view name = lastElement(path);
  // Only the last extension goes: a.b.conf gives a.b, while .conf gives an empty name, which is
  // refused.
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  if (!ValidName(name)) {
    return base::Fail(base::Errorf(
        "%s: the file name %q is not a valid tunnel name (1 to 15 of a-z A-Z 0-9 _ = + . -)", path,
        name));
  }
  return std::string(name);
}

base::Result<Config> Load(const std::string& path) {
  auto name = NameFromPath(path);
  if (!name) return base::Fail(name.error());

  // One byte more than Parse accepts, so that an oversized file is reported as such.
  auto text = base::ReadFile(path, kMaxTextBytes + 1);
  if (!text) return base::Fail(text.error());

  auto c = Parse(*text);
  // No space after the colon: a line error reads PATH:3: MSG, and one for the whole text PATH:
  // MSG.
  if (!c) return base::Fail(base::Errorf("%s:%w", path, c.error()));
  c->Name = std::move(*name);
  return c;
}

}  // namespace conf
