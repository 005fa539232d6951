// Reading the service's results and events on the client side. Decoding is
// lenient as the protocol asks of clients: members are matched without regard
// to case, unknown ones are ignored, absent or null ones keep their zero
// values; a member of the wrong type or a value that does not read fails.
// Every list is bounded by the line it came in (at most 1 MiB).
#pragma once

#include <vector>

#include "base/error.h"
#include "engine/status.h"
#include "ipc/json.h"
#include "ipc/records.h"

namespace ipc {

base::Result<HelloResult> DecodeHello(const Json& j);
base::Result<GetResult> DecodeGet(const Json& j);
base::Result<RulesResult> DecodeRules(const Json& j);
base::Result<RulesPutResult> DecodeRulesPut(const Json& j);
base::Result<RulesLoadResult> DecodeRulesLoad(const Json& j);
// A list of tunnels; null is the empty list.
base::Result<std::vector<TunnelInfo>> DecodeTunnels(const Json& j);
// The status record with its active tunnels (one level deep) and their
// conflicts as the raw objects.
base::Result<Status> DecodeStatus(const Json& j);
base::Result<engine::Stats> DecodeStats(const Json& j);

}  // namespace ipc
