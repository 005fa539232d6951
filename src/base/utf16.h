// UTF-8 text to and from the UTF-16 text of the Windows API (Windows only).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace base
