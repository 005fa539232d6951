// The standard reason phrases of HTTP statuses.
#pragma once

#include <string_view>

namespace base {

// "OK", "Not Found", ...; empty for a status not in the table.
std::string_view StatusText(int status);

}  // namespace base
