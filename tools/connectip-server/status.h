// Reason phrases for the statuses the server answers with.
#pragma once

#include <string_view>

namespace connectipserver {

std::string_view ReasonPhrase(int status);

}  // namespace connectipserver
