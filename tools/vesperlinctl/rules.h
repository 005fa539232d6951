// vesperlinctl rules: offline tools for rule files, no service needed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "rules/rules.h"

namespace vesperlinctl {

// `rules check FILE`: the parser's warnings on errs and the canonical rules
// on out; `rules lookup FILE ADDRESS...`: "ADDRESS ACTION" per address;
// `rules exceptions FILE [-6]`: the exception prefixes of one family, one a
// line. A file that does not parse prints "FILE: " and the error on errs.
// Returns the exit code: 0, 1 for a bad file or address, 2 on bad usage.
int Rules(const std::vector<std::string>& args, std::FILE* out, std::FILE* errs);

extern const char* const kRulesUsage;

// A rule file, parsed; the errors read "FILE: line N: ..." for a file that
// does not parse and "FILE: the rules are larger than N bytes".
base::Result<rules::Parsed> LoadRules(const std::string& path);

}  // namespace vesperlinctl
