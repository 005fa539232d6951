/*
 * Rejects pipes, files and TERM=dumb; a terminal with TERM unset still counts as capable.
 */
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "vesperlinctl/terminal.h"

namespace vesperlinctl {

bool AnsiTerminal(std::FILE* f) {
  const char* term = std::getenv("TERM");
  return isatty(fileno(f)) == 1 && !(term && std::string_view(term) == "dumb");
}

}  // namespace vesperlinctl
