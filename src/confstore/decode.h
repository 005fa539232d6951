// Readers of the store's own small files, apart from the file system so that
// they can be tested and fuzzed on any bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace confstore {

// The names of an .autoconnect text: one a line, blanks around them and empty
// lines ignored, repeats dropped; an invalid name fails the whole list with
// ".autoconnect: " and ErrInvalidName.
base::Result<std::vector<std::string>> parseAutoconnect(std::string_view text);

// The rules mode of a settings.json text, read leniently: unknown members are
// ignored, a missing or null mode is empty. Fails on text that is not JSON,
// not an object, or a mode that is not a text.
base::Result<std::string> decodeSettings(const std::string& text);

}  // namespace confstore
