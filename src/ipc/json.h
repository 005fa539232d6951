// JSON as the control protocol writes and reads it.
//
// Writing: base::WriteJSON, the one writer of the system (compact, members
// in insertion order, invalid UTF-8 replaced by U+FFFD, never an exception;
// <, >, &, U+2028 and U+2029 escaped).
// Reading: members are matched without regard to case; a strict reader
// refuses members it was not asked for, a lenient one ignores them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ipc {

using Json = nlohmann::ordered_json;

// The compact text of `j` with the conventions above.
std::string Encode(const Json& j);

// Parses one JSON text; a failure names the position, without the library's
// exception prefix. Nesting deeper than 64 levels is refused before it can
// exhaust the stack.
base::Result<Json> Parse(std::string_view text);

// Reads the members of one JSON object. Every read names its field; the
// first failure sticks and later reads do nothing. A null or absent member
// leaves the target unchanged.
class ObjectReader {
 public:
  // A value that is not an object fails at once ("cannot decode %s into an
  // object", with the value's type).
  ObjectReader(const Json& j, bool strict);

  void String(std::string_view name, std::string& out);
  void Bool(std::string_view name, bool& out);
  void Uint64(std::string_view name, std::uint64_t& out);
  void Int64(std::string_view name, std::int64_t& out);
  void Raw(std::string_view name, Json& out);
  void Object(std::string_view name, Json& out);  // an object, or null

  // The first failure, or in strict mode "unknown field %q" for the first
  // member that no read asked for.
  base::Result<void> Finish();

 private:
  const Json* find(std::string_view name);
  void fail(std::string_view name, std::string_view want);

  const Json& j_;
  bool strict_;
  std::vector<std::string> asked_;
  std::optional<base::Error> err_;
};

}  // namespace ipc
