/*
 * Cuts lines off the front of a view without copying, so they live only as long as the caller's
 * text.
 */
#include "base/lines.h"

namespace base {

const Error kLineTooLong("line too long");

bool LineReader::Next(std::string_view& line, std::optional<Error>& err) {
  if (rest_.empty()) return false;
  const std::size_t nl = rest_.find('\n');
  const std::size_t len = nl == std::string_view::npos ? rest_.size() : nl;
  // A CR counts towards the limit. rest_ stays as it was, so another call fails the same way.
  if (len > maxLen_) {
    err = kLineTooLong;
    return false;
  }
  line = rest_.substr(0, len);
  if (line.ends_with('\r')) line.remove_suffix(1);
  rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
  return true;
}

}  // namespace base
