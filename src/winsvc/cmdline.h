// A service's command line as Windows writes and reads it: words quoted by
// the usual argument rules and joined by blanks, and split back by the same
// rules. The line read back comes from the service manager's configuration,
// which anyone with rights over the service may have written, so splitting
// is bounded in length and in the number of words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace winsvc {

// Longest command line accepted (bytes), and most words.
inline constexpr std::size_t kMaxCommandLine = 32767;
inline constexpr std::size_t kMaxWords = 256;

// Splits a command line into words (base::JoinCommandLine writes them). The first word is the
// program: up to the next blank, or up to the closing quote when it starts with one, without
// backslash escapes. Then, word by word: blanks and tabs separate outside
// quotes; a quote switches quoting; two quotes inside quotes are one literal
// quote; 2n backslashes before a quote are n backslashes and the quote acts,
// 2n+1 are n backslashes and a literal quote; other backslashes are kept.
base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace winsvc
