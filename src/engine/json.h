// The JSON forms of the engine's state, status and counters, as the control
// protocol sends them: members in declaration order, empty lists and zero
// values left out where the form says so, times as RFC 3339 text with
// fractional seconds and the zone offset.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "engine/status.h"

namespace engine {

void to_json(nlohmann::ordered_json& j, State s);
void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const Drops& d);
void to_json(nlohmann::ordered_json& j, const Stats& s);

}  // namespace engine
