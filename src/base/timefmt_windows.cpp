#include <time.h>

#include "base/timefmt.h"

namespace base {

std::chrono::seconds LocalUTCOffset(std::chrono::system_clock::time_point t) {
  const __time64_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (_localtime64_s(&local, &secs) != 0) return std::chrono::seconds(0);
  // The local broken-down time read back as if it were UTC differs from the
  // real instant by the zone's offset.
  const __time64_t asUTC = _mkgmtime64(&local);
  if (asUTC == -1) return std::chrono::seconds(0);
  return std::chrono::seconds(asUTC - secs);
}

}  // namespace base
