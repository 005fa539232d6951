// Socket control functions for the outer connections: binding them to one
// interface, marking them for the firewall, and applying several in turn.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/dial.h"

namespace client {

// "no such network interface": the cause when an interface name is unknown.
extern const base::Error kNoSuchInterface;

// A function that makes every socket leave through the named interface,
// whatever the routing table says. Fails with "interface %q: %w" when there
// is no such interface; the function fails with "binding to %s: %w".
base::Result<net::ControlFunc> BindToInterface(std::string_view name);

// The functions given, absent ones skipped, as one that calls them in order
// and stops at the first error. None left: none; one left: that one.
net::ControlFunc Controls(std::vector<net::ControlFunc> functions);

// A function that gives every socket the firewall mark (Linux only: elsewhere
// it fails every socket with "firewall marks (Mark) are supported on Linux only").
net::ControlFunc MarkSockets(std::uint32_t mark);

}  // namespace client
