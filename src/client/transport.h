// The transport a session runs over, as sessions, the dialer and their callers
// name it. The type belongs to the lower package `endpoint`, so that the
// tunnel file can hold and check it without depending on this package.
#pragma once

#include "endpoint/transport.h"

namespace client {

using endpoint::ParseTransport;
using endpoint::Transport;

}  // namespace client
