// The header of an HTTP/1.1 response, read strictly and within bounds, and
// nothing after it: bytes that follow the header stay in the reader.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/bufreader.h"

namespace client {

// Header fields by canonical name ("Connect-Ip-Moved"), values in order.
class h1Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // The first value of the field, empty when there is none.
  std::string Get(std::string_view name) const;

  // "map[Name:[value value] ...]", names in order.
  std::string String() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> fields_;
};

// "Content-type" and "content-TYPE" become "Content-Type".
std::string canonicalHeaderName(std::string_view name);

struct h1Response {
  int status = 0;
  h1Header header;
};

// The most bytes a response header may take, status line included.
inline constexpr std::size_t kMaxResponseHeader = 64 * 1024;

// Reads a status line ("HTTP/1.x NNN reason") and header fields up to the
// empty line. Lines end in CRLF or LF. The stream ending before the first
// byte gives kEOF, later net::kUnexpectedEOF.
base::Result<h1Response> readResponseHeader(net::BufReader& r);

}  // namespace client
