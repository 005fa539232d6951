// The catalog files compiled into the program (generated at build time from
// src/i18n/catalog/*.json).
#pragma once

#include <map>
#include <string_view>

namespace i18n {

// "catalog/NAME.json" to the file's content.
const std::map<std::string_view, std::string_view>& embeddedFiles();

}  // namespace i18n
