// Windows paths as text: joining, the last element, the folder, and
// comparing without regard to case (ASCII letters; what the installer
// compares are paths it built itself or read from the service manager).
#pragma once

#include <string>
#include <string_view>

namespace winsvc {

std::string joinPath(std::string_view dir, std::string_view name);
std::string_view baseName(std::string_view path);
std::string_view dirName(std::string_view path);  // without the trailing separator
bool samePath(std::string_view a, std::string_view b);

}  // namespace winsvc
