// The one JSON writer of the system. Every JSON text the programs print or
// send goes through it, so they all share these rules:
//   - compact (no white space); members of an ordered_json in the order they
//     were put in, of a json (a map) with their keys sorted;
//   - invalid UTF-8 in a string (a peer's bytes, say) becomes U+FFFD instead
//     of failing, so writing never throws;
//   - inside strings <, > and & are written as \u003c, \u003e and \u0026, and
//     the line and paragraph separators U+2028 and U+2029 as \u2028 and
//     \u2029, so the text is safe to embed and to split into lines.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace base {

std::string WriteJSON(const nlohmann::ordered_json& j);
std::string WriteJSON(const nlohmann::json& j);

}  // namespace base
