// The service's recent log, kept in memory for clients to read.
//
// Every record the service's logger emits goes through the ring's handler
// into a fixed-size ring, numbered from 1 in each process, and on to the next
// handler. Clients ask for everything after the last number they have seen
// (Since) or subscribe to records as they come; a subscriber that does not
// keep up misses records rather than slowing the logger down.
//
//   auto ring = ringlog::Ring::New(2000);
//   slog::Logger log(ring->Handler(std::make_shared<slog::TextHandler>()));
//   auto sub = ring->Subscribe();
//   while (auto r = sub.Records.Take(ctx)) Send(*r);
//   sub.Cancel();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "slog/slog.h"

namespace ringlog {

// Attributes flattened to text: groups become dotted keys ("config.url").
using AttrMap = std::map<std::string, std::string>;

struct Record {
  std::uint64_t Seq = 0;  // given by the ring: 1, 2, ...
  std::chrono::system_clock::time_point Time;
  slog::Level Level = slog::Level::kInfo;
  std::string Msg;
  // Shared read-only between the ring and every subscriber; null when the
  // record has no attributes.
  std::shared_ptr<const AttrMap> Attrs;
};

// The JSON form: {"seq","time","level","msg","attrs"}, the time in RFC 3339
// with the local offset and up to nine fraction digits, the level as text
// ("INFO", "WARN+2"), "attrs" left out when empty. Reading is lenient: missing
// members keep their zero values; a member of the wrong type or a time or
// level that does not read fails.
void to_json(nlohmann::ordered_json& j, const Record& r);
base::Result<Record> RecordFromJSON(const nlohmann::json& j);

// The level a text of LevelString's form names: "DEBUG", "INFO", "WARN",
// "ERROR", each optionally followed by a signed offset.
base::Result<slog::Level> ParseLevel(std::string_view text);

inline constexpr std::size_t kSubscriberCapacity = 256;

class ringHandler;

struct Subscription {
  base::Queue<Record> Records;
  // Stops delivery and closes Records; later calls do nothing.
  std::function<void()> Cancel;
};

class Ring : public std::enable_shared_from_this<Ring> {
 public:
  // An empty ring keeping the newest `size` records (at least one).
  static std::shared_ptr<Ring> New(std::size_t size);

  // The handler that keeps every record it accepts in this ring and then
  // passes it to `next` (none: records only go into the ring, info and above).
  std::shared_ptr<slog::Handler> Handler(std::shared_ptr<slog::Handler> next) const;

  // Copies of the kept records numbered above `seq`, oldest first.
  std::vector<Record> Since(std::uint64_t seq) const;
  // A queue that is offered every record added from now on; records that find
  // it full (kSubscriberCapacity) are skipped for this subscriber.
  Subscription Subscribe();
  // The number of the newest record; 0 before the first.
  std::uint64_t Last() const;

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

 private:
  friend class ringHandler;
  explicit Ring(std::size_t size) : size_(size) {}
  // Keeps `r`, numbering it (any Seq it carries is replaced).
  void add(Record r);
  void unsubscribe(std::uint64_t id);

  mutable std::mutex mu_;
  std::vector<Record> buf_;
  std::size_t size_;
  std::size_t head_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t nextSub_ = 0;
  std::map<std::uint64_t, base::Queue<Record>> subs_;
};

}  // namespace ringlog
