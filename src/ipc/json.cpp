/*
 * Wraps the JSON library so that bad input comes back as an error value, not an exception. Parse
 * limits nesting before the library sees the text. ObjectReader then reads named fields: each
 * getter goes through find, leaves its output alone when the field is absent or null, and the
 * first error is kept until Finish reports it.
 */
#include "ipc/json.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace ipc {

namespace {

constexpr int kMaxDepth = 64;

// The library's message without its "[json.exception.parse_error.101] " prefix.
std::string libraryMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// Whether the text nests arrays and objects deeper than kMaxDepth, counted
// outside strings.
bool tooDeep(std::string_view text) {
  // Depth 64 passes and the 65th open bracket fails. Surplus closing brackets can take the count
  // below zero, but the parser rejects such text at the first of them.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string and brackets
        // after it are not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string Encode(const Json& j) {
  return base::WriteJSON(j);
}

base::Result<Json> Parse(std::string_view text) {
  if (tooDeep(text)) return base::Fail(base::Error("JSON nested too deeply"));
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(libraryMessage(e)));
  }
}

ObjectReader::ObjectReader(const Json& j, bool strict) : j_(j), strict_(strict) {
  if (!j.is_object()) {
    err_ = base::Errorf("cannot decode %s into an object", std::string(j.type_name()));
  }
}

const Json* ObjectReader::find(std::string_view name) {
  // Recorded even after an error or for an absent field, because Finish compares the object's keys
  // with this list.
  asked_.emplace_back(name);
  if (err_) return nullptr;
  const Json* folded = nullptr;
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    // An exact match wins over a case-folded one wherever it stands: {"Name":"a","name":"b"} gives
    // b. An exact match that is null counts as absent, even when a folded one has a value.
    if (it.key() == name) return it->is_null() ? nullptr : &*it;
    if (!folded && base::EqualFoldASCII(it.key(), name)) folded = &*it;
  }
  return folded && !folded->is_null() ? folded : nullptr;
}

void ObjectReader::fail(std::string_view name, std::string_view want) {
  // Only the first error is kept; from then on find returns nothing and later getters leave their
  // outputs untouched.
  if (!err_) err_ = base::Errorf("field %q: want %s", name, want);
}

void ObjectReader::String(std::string_view name, std::string& out) {
  if (const Json* v = find(name)) {
    if (!v->is_string()) return fail(name, "a string");
    out = v->get<std::string>();
  }
}

void ObjectReader::Bool(std::string_view name, bool& out) {
  if (const Json* v = find(name)) {
    if (!v->is_boolean()) return fail(name, "true or false");
    out = v->get<bool>();
  }
}

void ObjectReader::Uint64(std::string_view name, std::uint64_t& out) {
  if (const Json* v = find(name)) {
    // Negative numbers and fractions fail, and so does 1.0, which the parser stores as floating
    // point.
    if (!v->is_number_unsigned()) return fail(name, "an unsigned 64-bit integer");
    out = v->get<std::uint64_t>();
  }
}

void ObjectReader::Int64(std::string_view name, std::int64_t& out) {
  if (const Json* v = find(name)) {
    // The parser stores -5 as signed but 5 as unsigned, so both kinds are accepted.
    // 9223372036854775808 is one above INT64_MAX and fails.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else {
      fail(name, "a 64-bit integer");
    }
  }
}

void ObjectReader::Raw(std::string_view name, Json& out) {
  if (const Json* v = find(name)) out = *v;
}

void ObjectReader::Object(std::string_view name, Json& out) {
  if (const Json* v = find(name)) {
    if (!v->is_object()) return fail(name, "an object");
    out = *v;
  }
}

// Must follow the last getter: in strict mode a key that was not asked for is an error. Keys are
// compared without regard to case, to agree with find.
base::Result<void> ObjectReader::Finish() {
  if (err_) return base::Fail(*err_);
  if (!strict_) return base::Ok();
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    bool known = false;
    for (const auto& a : asked_) known = known || base::EqualFoldASCII(it.key(), a);
    if (!known) return base::Fail(base::Errorf("unknown field %q", it.key()));
  }
  return base::Ok();
}

}  // namespace ipc
