// Whether output goes to a terminal that understands the ANSI cursor and
// erase sequences (on Windows, a console where they could be switched on).
#pragma once

#include <cstdio>

namespace vesperlinctl {

bool AnsiTerminal(std::FILE* f);

}  // namespace vesperlinctl
