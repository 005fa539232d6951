/*
 * Cuts PEM text into typed, decoded blocks in one forward pass. PEMBlocks finds a BEGIN line, then
 * nextLine advances the shared position until the matching END line. A block whose base64 fails is
 * still returned, with an error instead of bytes, so the caller decides whether to skip it.
 */
#include "tls/pem.h"

#include "base/base64.h"
#include "base/fmt.h"

namespace tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The line that starts at `pos`, without its line end; pos moves past it.
std::string_view nextLine(std::string_view data, std::size_t& pos) {
  std::size_t end = data.find('\n', pos);
  if (end == std::string_view::npos) end = data.size();
  std::string_view line = data.substr(pos, end - pos);
  pos = end < data.size() ? end + 1 : end;
  // Dropping the CR and trailing blanks lets an END line from a CRLF file equal the expected one.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::vector<PEMBlock> PEMBlocks(std::string_view data) {
  std::vector<PEMBlock> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    // A BEGIN line starts a line of its own.
    std::size_t at = data.find(kBegin, pos);
    if (at == std::string_view::npos) break;
    if (at > 0 && data[at - 1] != '\n') {
      pos = at + kBegin.size();
      continue;
    }
    pos = at;
    std::string_view begin = nextLine(data, pos);
    if (!begin.ends_with(kDashes) || begin.size() < kBegin.size() + kDashes.size()) continue;
    // For "-----BEGIN CERTIFICATE-----", 27 characters less 11 and 5 leave the 11 of CERTIFICATE.
    std::string type(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));
    std::string end = "-----END " + type + "-----";

    std::string b64;
    bool closed = false;
    bool headers = true;
    while (pos < data.size()) {
      std::string_view line = nextLine(data, pos);
      if (line == end) {
        closed = true;
        break;
      }
      if (headers && line.find(':') != std::string_view::npos) continue;
      headers = false;
      for (char c : line) {
        if (c != ' ' && c != '\t') b64 += c;
      }
    }
    // The inner loop has already read to the end, so no text is left to search.
    if (!closed) break;
    auto bytes = base::Base64Decode(b64);
    if (!bytes) {
      // Built before type is moved from below.
      auto err = base::Errorf("PEM %s: %w", type, bytes.error());
      out.push_back({std::move(type), {}, std::move(err)});
    } else {
      out.push_back({std::move(type), std::move(*bytes), std::nullopt});
    }
  }
  return out;
}

}  // namespace tls
