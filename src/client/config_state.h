// The assignment shared by the task that reads the server's messages and the
// users of a session: the current Config, readiness once both addresses and
// routes have arrived, and a one-entry queue of later changes.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "base/slot.h"
#include "capsule/records.h"
#include "client/config.h"

namespace client {

class configState {
 public:
  // Applies `change` to the current Config under the lock and sets the given
  // flags. Closes ready() when this makes both flags set; once ready, queues a
  // copy of the new Config on updates(), replacing an unread one.
  void set(const std::function<void(Config&)>& change, bool addresses, bool routes);

  // Replaces the addresses (leaving out 0.0.0.0/32 and ::/128) and sets the
  // addresses flag.
  void setAddresses(std::span<const capsule::AssignedPrefix> prefixes);
  // Replaces the routes and sets the routes flag.
  void setRoutes(std::vector<capsule::RouteRange> routes);
  // Replaces the DNS assignments; DNS is not needed for readiness.
  void setDNS(std::vector<capsule::DNSAssignment> dns);

  // A copy of the current Config.
  Config get() const;

  const base::Signal& ready() const { return ready_; }
  base::Slot<Config> updates() const { return updates_; }

 private:
  mutable std::mutex mu_;
  Config cur_;
  bool haveAdr_ = false;
  bool haveRts_ = false;
  base::Signal ready_;
  base::Slot<Config> updates_;
};

}  // namespace client
