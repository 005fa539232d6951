/*
 * Converts State values to their text names and back through one shared table.
 */
#include "engine/status.h"

#include <array>

#include "base/fmt.h"

namespace engine {

namespace {
// Indexed by the numeric value of State, so the order must follow the enum: kRefused is 4 and
// kNames[4] is "refused".
constexpr std::array<std::string_view, 6> kNames = {"disconnected", "connecting", "connected",
                                                    "reconnecting", "refused",    "stopped"};
}

std::string String(State s) {
  const int i = static_cast<int>(s);
  if (i >= 0 && i < static_cast<int>(kNames.size())) return std::string(kNames[i]);
  return base::Sprintf("state(%d)", i);
}

base::Result<State> ParseState(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<State>(i);
  }
  return base::Fail(base::Errorf("unknown state %q", text));
}

}  // namespace engine
