/*
 * Trims the text once for both outlets, then writes it to the console or opens the message box.
 */
#include "app/say.h"

#include <string>

namespace app {

void say(const sayOps& ops, std::string_view text, bool isError) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (!ops.attachConsole()) {
    ops.messageBox(text, isError);
    return;
  }
  std::string line(text);
  line += '\n';
  ops.write(line, isError);
}

}  // namespace app
