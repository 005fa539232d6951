#include "base/json.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace base {
namespace {

// The text with <, >, &, U+2028 and U+2029 escaped. These characters never
// stand outside a string in JSON text, and dumped text is valid UTF-8, so
// each of their encodings found here is that character inside a string.
std::string escapeForEmbedding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && text.substr(i + 1, 2) == "\x80\xa8") {
      out += "\\u2028";
      i += 2;
    } else if (c == '\xe2' && text.substr(i + 1, 2) == "\x80\xa9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string WriteJSON(const nlohmann::ordered_json& j) {
  return escapeForEmbedding(
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string WriteJSON(const nlohmann::json& j) {
  return escapeForEmbedding(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace base
