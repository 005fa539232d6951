/*
 * Gives the reason phrase for a status, or "Status" when none is known.
 */
#include "connectip-server/status.h"

#include "base/http_status.h"

namespace connectipserver {

std::string_view ReasonPhrase(int status) {
  const std::string_view text = base::StatusText(status);
  return text.empty() ? "Status" : text;
}

}  // namespace connectipserver
