// Descriptors for the relays: each relayed connection or flow holds a socket
// and two wake-up handles, so the system's usual soft limit of 1,024 open
// files would stop the relays (and then the rest of the process) at a few
// hundred connections.
#pragma once

namespace direct {

// Raises the process's soft limit on open files to its hard limit where the
// system has such limits; does nothing elsewhere or when it cannot.
void raiseFileLimit();

}  // namespace direct
