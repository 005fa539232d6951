// The process entry's command-line flags and the usage text built from them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app {

struct flagSpec {
  std::string_view name;  // without the leading dash
  bool text;              // takes a value; otherwise a boolean
  std::string_view help;
};

// Every flag, in the order in which it is registered.
std::span<const flagSpec> flagSpecs();

// The usage text: a header, then one entry per flag in alphabetical order.
std::string usageText();

}  // namespace app
