/*
 * Stores the service-wide rules mode in a small JSON file. decodeSettings reports an absent mode
 * as an empty text, and Settings turns that, or a missing file, into the userspace default. Unlike
 * reading, which passes an unknown mode through, SetRulesMode accepts just the two known ones.
 */
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "confstore/confstore.h"
#include "confstore/decode.h"
#include "confstore/files.h"

namespace confstore {

namespace {

constexpr std::string_view kSettings = "settings.json";
constexpr std::string_view kUserspace = "userspace";
constexpr std::string_view kNative = "native";

}  // namespace

base::Result<std::string> decodeSettings(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::Fail(base::Error(std::string(what)));
  }
  // A file holding just null counts as unset, not as a wrong type.
  if (j.is_null()) return std::string();
  if (!j.is_object()) return base::Fail(base::Errorf("not an object but %s", j.type_name()));
  auto it = j.find("rules_mode");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(base::Errorf("%q is not a text but %s", "rules_mode", it->type_name()));
  }
  // The type was checked above, so get cannot throw here, outside the try block.
  return it->get<std::string>();
}

base::Result<std::string> Store::Settings() const {
  auto text = readRules(file(kSettings));
  if (!text) return base::Fail(text.error());
  if (!*text) return std::string(kUserspace);
  auto mode = decodeSettings(**text);
  if (!mode) return base::Fail(base::Errorf("%s: %w", kSettings, mode.error()));
  if (mode->empty()) return std::string(kUserspace);
  return mode;
}

base::Result<void> Store::SetRulesMode(std::string_view mode) const {
  if (mode != kUserspace && mode != kNative) {
    return base::Fail(base::Errorf("rules mode %q: userspace or native", mode));
  }
  // The current mode is not used; reading it first keeps a file that cannot be read or decoded
  // from being overwritten.
  if (auto current = Settings(); !current) return base::Fail(current.error());
  // The file is written afresh with this one member. The mode needs no JSON escaping, being one of
  // two fixed words.
  return writeAtomic(file(kSettings), "{\n\t\"rules_mode\": \"" + std::string(mode) + "\"\n}\n");
}

}  // namespace confstore
