// The blocks of PEM text ("-----BEGIN TYPE-----", base64 lines,
// "-----END TYPE-----"), for the importer's certificate files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace importer {

struct pemBlock {
  std::string Type;
  std::vector<std::uint8_t> Bytes;
  std::optional<base::Error> Err;  // the content is not base64
};

// Every complete block, in order. Header lines ("Key: value") before the
// base64 are skipped; a BEGIN line without its END line ends the search.
std::vector<pemBlock> pemBlocks(std::string_view data);

}  // namespace importer
