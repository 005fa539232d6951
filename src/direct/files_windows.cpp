#include "direct/files.h"

namespace direct {

// Windows sockets have no per-process limit of this kind.
void raiseFileLimit() {}

}  // namespace direct
