// Applying the service's events to the mirrored state. Data that does not
// read as the expected record is ignored, as are unknown events.
#include "ipc/decode.h"
#include "model/model.h"

namespace model {

Change Model::apply(const ipc::Event& ev) {
  if (ev.Name == "log") {
    auto r = ringlog::RecordFromJSON(nlohmann::json(ev.Data));
    if (!r) return 0;
    // Records already read with "logs" may come again as events.
    if (!logs_.empty() && r->Seq <= logs_.back().Seq) return 0;
    logs_.push_back(std::move(*r));
    while (logs_.size() > kMaxLogs) logs_.pop_front();
    return ChangeLogs;
  }
  if (ev.Name == "state") {
    auto s = ipc::DecodeStatus(ev.Data);
    if (!s) return 0;
    state_.Status = std::move(*s);
    if (state_.Status.Engine.State == engine::State::kConnected) return ChangeStatus;
    state_.Stats = engine::Stats{};
    return ChangeStatus | ChangeStats;
  }
  if (ev.Name == "stats") {
    auto s = ipc::DecodeStats(ev.Data);
    if (!s) return 0;
    state_.Stats = *s;
    return ChangeStats;
  }
  if (ev.Name == "tunnels") {
    auto t = ipc::DecodeTunnels(ev.Data);
    if (!t) return 0;
    state_.Tunnels = std::move(*t);
    return ChangeTunnels;
  }
  return 0;
}

}  // namespace model
