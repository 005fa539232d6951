/*
 * Handles paths purely as text, without asking the file system, so "..", links and short names are
 * not resolved.
 */
#include "winsvc/paths.h"

#include <algorithm>

namespace winsvc {

namespace {

bool separator(char c) {
  return c == '\\' || c == '/';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !separator(out.back())) out += '\\';
  out += name;
  return out;
}

// For "C:\a\b.exe" the last separator ends 5 characters in, giving "b.exe"; without a separator
// the whole path returns. The view points into the argument.
std::string_view baseName(std::string_view path) {
  const auto it = std::find_if(path.rbegin(), path.rend(), separator);
  return path.substr(static_cast<std::size_t>(path.rend() - it));
}

std::string_view dirName(std::string_view path) {
  std::string_view dir = path.substr(0, path.size() - baseName(path).size());
  while (dir.size() > 1 && separator(dir.back())) dir.remove_suffix(1);
  return dir;
}

// Both separators count as equal.
bool samePath(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return lower(x) == lower(y) || (separator(x) && separator(y));
  });
}

}  // namespace winsvc
