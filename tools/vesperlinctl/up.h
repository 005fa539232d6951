// vesperlinctl up: runs one tunnel in the foreground and reports each change
// of its status on a line of its own until it is stopped or ends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/status.h"

namespace vesperlinctl {

// The status as one line: the state, then the fields that are set as
// key=value (values with blanks, quotes or characters that do not print
// quoted):
//   connected server=10.0.0.1:443 transport=h2 interface=eth0 device=office addresses=10.9.0.2/32
std::string StatusLine(const engine::Status& s);
// The status's JSON form on one line.
std::string StatusJSON(const engine::Status& s);

// `up [-json] [-rules RULEFILE [-rules-mode native|userspace]] FILE`: loads
// the tunnel file (CA files allowed), runs its engine on this machine until
// ctx ends, and writes every new status to out (StatusLine, or with -json the
// status's JSON form); logs go to logs. With -rules the tunnel runs with the
// rule file's set in the given mode (userspace when not given), read again
// whenever the file changes (a file that no longer parses leaves the rules
// in force).
// Returns the exit code: 0 when stopped through ctx, 1 when the file is bad
// or the engine ended by itself (refused or a final error), 2 on bad usage.
int Up(const std::vector<std::string>& args, const base::Context& ctx, std::FILE* out,
       std::FILE* logs);

extern const char* const kUpUsage;

}  // namespace vesperlinctl
