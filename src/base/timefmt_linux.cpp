/*
 * Reads the zone's offset at that instant from the system's broken-down local time; a failed
 * conversion gives zero.
 */
#include <time.h>

#include "base/timefmt.h"

namespace base {

std::chrono::seconds LocalUTCOffset(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace base
