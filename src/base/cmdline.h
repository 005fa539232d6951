// Windows command lines: each argument quoted so that a program's usual
// command-line splitting gives it back unchanged, joined by blanks. Used for
// the programs we start and for the service's stored command line.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// The argument unchanged when it is not empty and has no blank, tab, line
// feed, vertical tab or quote; else in quotes, with the backslashes before a
// quote (and before the closing quote) doubled and the quote escaped.
std::string QuoteArg(std::string_view arg);

// The arguments quoted and joined by blanks.
std::string JoinCommandLine(std::span<const std::string> args);

}  // namespace base
