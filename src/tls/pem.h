// The blocks of PEM text ("-----BEGIN TYPE-----", base64 lines,
// "-----END TYPE-----"): the trusted roots of a CA file, and the
// certificates the app's importer writes into tunnel files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tls {

struct PEMBlock {
  std::string Type;
  std::vector<std::uint8_t> Bytes;
  std::optional<base::Error> Err;  // the content is not base64: "PEM TYPE: ..."
};

// Every complete block, in order. Header lines ("Key: value") before the
// base64 are skipped; a BEGIN line without its END line ends the search.
std::vector<PEMBlock> PEMBlocks(std::string_view data);

}  // namespace tls
