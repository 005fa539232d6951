// The process entry's command-line flags: their table, the usage text built
// from it and the parser.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "base/error.h"

namespace app {

struct flagSpec {
  std::string_view name;  // without the leading dash
  bool text;              // takes a value; otherwise a boolean
  std::string_view help;
};

// The flags of the Windows program, in the order in which they are
// registered.
std::span<const flagSpec> windowsFlags();

// The flags of this build: the Windows flags, and on Linux also -socket (the
// control socket the service listens on, which tests and scripts choose).
std::span<const flagSpec> platformFlags();

// The usage text: a header, then one entry per flag in alphabetical order.
std::string usageText(std::span<const flagSpec> flags = platformFlags());

// "flag: help requested": -h, -help or --help was given.
extern const base::Error kHelpRequested;

// Parses the arguments (without the program name). A flag has one or two
// leading dashes; a text flag takes its value after "=" or as the next
// argument; a boolean flag is set by its bare name or takes 1, t, T, TRUE,
// true, True, 0, f, F, FALSE, false or False after "=". Parsing stops at the
// first argument that is not a flag and after a lone "--". On a help request
// the usage text goes to `out`; on an undefined flag, a missing value or a
// bad boolean the complaint line and then the usage text go to `out` (which
// may be null to discard them). Then, in this order: leftover arguments
// ("unexpected arguments: [a b]"), a -pprof address that is not on loopback
// ("-pprof: ..."), and more than one of the four role flags.
base::Result<options> parseFlags(const std::vector<std::string>& args, std::string* out,
                                 std::span<const flagSpec> flags = platformFlags());

}  // namespace app
