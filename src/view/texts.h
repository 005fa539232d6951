// The words and phrases the app shows for a tunnel's state, its traffic and
// its route conflicts. Everything passes through the text catalog; text that
// came from the service (tunnel names, error messages, interface names,
// URLs) is shown with its unprintable characters escaped, so a hostile
// service or server cannot put controls on the user's screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/status.h"
#include "ipc/json.h"
#include "ipc/records.h"
#include "model/model.h"

namespace view {

// "disconnected", "connecting", ...; other values "state(%d)".
std::string StateName(engine::State s);

// One status as a phrase: "connecting…", "connected (HTTP/3)", ...
std::string stateLine(const engine::Status& s);

// "HTTP/1.1", "HTTP/2" or "HTTP/3" for "h1", "h2", "h3"; anything else as it
// is (escaped).
std::string TransportName(std::string_view t);

// The text with its first character in upper case.
std::string capitalize(std::string_view s);

// The part before the first line break, made safe to show and cut to 200
// characters (199 and "…").
std::string firstLine(std::string_view s);

// UTF-8 text cut to `max` characters (max − 1 and "…") when it is longer.
std::string cut(std::string_view s, std::size_t max);

// Text from outside (the service, a server, a file) made safe to show.
std::string shown(std::string_view s);

// "1023 B", "1.0 KiB", "1024.0 KiB", "1.0 MiB", ...
std::string FormatBytes(std::uint64_t n);

// "3 packets (1 malformed, 2 while disconnected)".
std::string DropsText(std::uint64_t total, const engine::Drops& d);

// A route conflict as the service reports it.
struct Conflict {
  std::string Route;      // the tunnel's route
  std::string With;       // the other tunnel, for a conflict between tunnels
  std::string Other;      // the other tunnel's route, or the local network
  std::string Interface;  // the physical interface, for a local-network conflict
  bool operator==(const Conflict&) const = default;
};

// The conflict in a status record's JSON form; members that are missing or
// not texts stay empty.
Conflict ConflictFrom(const ipc::Json& j);

std::string ConflictText(const Conflict& c);

// The status of a tunnel in the service's status record: its entry in the
// active list, else the top-level record when it names the tunnel; null when
// the tunnel has none.
const ipc::Status* FindStatus(const ipc::Status& top, std::string_view name);

// Local date and time "2006-01-02 15:04:05", and the time of day alone.
std::string LocalDateTime(engine::Time t);
std::string LocalTime(engine::Time t);

}  // namespace view
