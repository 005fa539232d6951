/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege.
 */
#include <sys/resource.h>

#include "direct/files.h"

namespace direct {

void raiseFileLimit() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace direct
