/*
 * Builds the JSON objects for the engine's state, status and counters. The library finds these
 * to_json overloads by argument type, so assigning a State or Drops inside a larger object runs
 * the matching one here. Members appear in the order they are assigned, because ordered_json keeps
 * insertion order.
 */
#include "engine/json.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace engine {

namespace {

using Json = nlohmann::ordered_json;

// The zero time has no place on the system clock's scale; it is written as
// the first instant of year 1, the way the other end reads a zero time.
std::string timeText(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339(t, base::TimeFraction::kNanos);
}

template <class T>
Json textList(const std::vector<T>& list) {
  // An explicit array makes an empty list [] where a default-made value would be null.
  Json out = Json::array();
  for (const auto& v : list) out.push_back(v.String());
  return out;
}

void putCount(Json& j, const char* key, std::uint64_t n) {
  if (n != 0) j[key] = n;
}

}  // namespace

void to_json(Json& j, State s) {
  j = String(s);
}

void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["state"] = s.State;
  j["since"] = timeText(s.Since);
  if (s.Server.IsValid()) j["server"] = s.Server.String();
  if (!s.Interface.empty()) j["interface"] = s.Interface;
  if (!s.Transport.empty()) j["transport"] = s.Transport;
  if (!s.Device.empty()) j["device"] = s.Device;
  if (!s.Addresses.empty()) j["addresses"] = textList(s.Addresses);
  if (!s.Routes.empty()) j["routes"] = textList(s.Routes);
  if (!s.DNS.empty()) j["dns"] = textList(s.DNS);
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  // update() clears NextRetry outside kReconnecting, so the member's presence also tells a reader
  // that a retry is pending.
  if (s.NextRetry != Time{}) j["next_retry"] = timeText(s.NextRetry);
  if (!s.MovedTo.empty()) j["moved_to"] = s.MovedTo;
}

void to_json(Json& j, const Drops& d) {
  // Without this, a fresh value with every count zero would stay null instead of becoming {}.
  j = Json::object();
  putCount(j, "not_ours", d.NotOurs);
  putCount(j, "disconnected", d.Disconnected);
  putCount(j, "session_ending", d.SessionEnding);
  putCount(j, "malformed", d.Malformed);
  putCount(j, "device_write", d.DeviceWrite);
}

void to_json(Json& j, const Stats& s) {
  j = Json::object();
  j["rx_bytes"] = s.RxBytes;
  j["rx_packets"] = s.RxPackets;
  j["tx_bytes"] = s.TxBytes;
  j["tx_packets"] = s.TxPackets;
  j["dropped"] = s.Dropped;
  // With Malformed at 3 and the other counts zero, drops is {"malformed":3}; with all zero the
  // member is absent.
  if (s.Drops != Drops{}) j["drops"] = s.Drops;
  putCount(j, "direct_packets", s.DirectPackets);
}

}  // namespace engine
