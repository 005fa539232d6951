// Showing one message to the user of the process entry: on the console the
// program was started from, else in a message box titled "Vesperlin".
#pragma once

#include <functional>
#include <string_view>

namespace app {

// What showing a message needs of the platform.
struct sayOps {
  // Whether the process is (now) on the console of the program that
  // started it.
  std::function<bool()> attachConsole;
  // A message box without owner, titled "Vesperlin", with an OK button and
  // the error or the information icon.
  std::function<void(std::string_view text, bool isError)> messageBox;
  // Writes to standard error (an error) or standard output.
  std::function<void(std::string_view text, bool isError)> write;
};

// Drops the text's trailing line breaks, then shows it on the console with
// one line break after it, or in the message box when there is no console.
void say(const sayOps& ops, std::string_view text, bool isError);

// This platform's operations: on Windows the parent's console or a message
// box; elsewhere always the standard streams.
const sayOps& platformSayOps();

}  // namespace app
