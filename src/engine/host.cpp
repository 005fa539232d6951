/*
 * Defines the error for a server only the tunnel reaches.
 */
#include "engine/host.h"

namespace engine {

const base::Error kOnlyThroughTunnel("the server is only reachable through the tunnel itself");

}  // namespace engine
