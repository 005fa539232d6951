/*
 * Runs a session by pulling capsules off one stream: next() reads one, stores configuration in
 * state_ and passes packets up. finish() drives it through waitReady until state_ is ready, and
 * afterwards ReadPacket does, so the assignment advances only while someone reads. Both read into
 * rbuf_, so they must not run at once. Close runs its work once and keeps the result for later
 * callers.
 */
#include "client/stream_session.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "capsule/capsule.h"
#include "client/context_action.h"
#include "varint/varint.h"

namespace client {

// cw_ is built from stream_, not from the moved-from parameter, so stream_ must stay declared
// before cw_.
streamSession::streamSession(client::Transport transport, std::unique_ptr<net::Conn> stream,
                             std::unique_ptr<net::BufReader> r)
    : transport_(transport), stream_(std::move(stream)), r_(std::move(r)), cw_(*stream_) {}

streamSession::~streamSession() {
  (void)Close();
}

base::Result<void> streamSession::Close() {
  std::call_once(closeOnce_, [&] { closeResult_ = cw_.Close(); });
  return closeResult_;
}

base::Result<std::optional<std::span<const std::uint8_t>>> streamSession::next() {
  auto c = capsule::Read(*r_, rbuf_);
  if (!c) return base::Fail(c.error());
  switch (c->type) {
    case capsule::kDatagram: {
      auto id = varint::Decode(c->value);
      // Context ID 0 marks an IP packet: in a value 00 45 ... the ID takes one byte and the packet
      // starts at 45.
      if (id && id->value == 0) return c->value.subspan(id->length);
      break;  // another context, or no Context ID at all
    }
    case capsule::kAddressAssign: {
      auto prefixes = capsule::ParseAddressAssign(c->value);
      if (!prefixes) return base::Fail(prefixes.error());
      state_.setAddresses(*prefixes);
      break;
    }
    case capsule::kRouteAdvertisement: {
      auto routes = capsule::ParseRouteAdvertisement(c->value);
      if (!routes) return base::Fail(routes.error());
      state_.setRoutes(std::move(*routes));
      break;
    }
    case capsule::kDNSAssign: {
      auto dns = capsule::ParseDNSAssign(c->value);
      if (!dns) return base::Fail(dns.error());
      state_.setDNS(std::move(*dns));
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

base::Result<std::size_t> streamSession::ReadPacket(std::span<std::uint8_t> buf) {
  for (;;) {
    auto p = next();
    if (!p) return base::Fail(p.error());
    // No value means the capsule held no packet, so read on. An empty packet does have a value and
    // returns 0.
    if (*p) {
      std::size_t n = std::min(buf.size(), (*p)->size());
      if (n > 0) std::memcpy(buf.data(), (*p)->data(), n);
      return n;
    }
  }
}

base::Result<std::vector<std::uint8_t>> streamSession::WritePacket(
    std::span<const std::uint8_t> packet) {
  if (auto w = cw_.WriteDatagram(packet); !w) return base::Fail(w.error());
  return std::vector<std::uint8_t>();
}

base::Result<void> streamSession::waitReady(const base::Context& ctx) {
  contextAction closeOnEnd(ctx, [this] { (void)Close(); });
  for (;;) {
    if (state_.ready().IsClosed()) return base::Ok();
    auto p = next();  // a packet before readiness is dropped
    if (!p) {
      // When ctx has ended, the read error may only be the result of the close above, so the
      // context's error wins.
      const base::Error cause = ctx.Err().value_or(p.error());
      return base::Fail(base::Errorf("waiting for addresses and routes: %w", cause));
    }
  }
}

base::Result<std::shared_ptr<Session>> streamSession::finish(
    const base::Context& ctx, const std::function<bool()>& stopCancel, net::Conn& conn) {
  if (auto r = waitReady(ctx); !r) {
    (void)Close();
    return base::Fail(r.error());
  }
  // Stop the action before clearing the deadline, or it could still end conn's calls afterwards.
  // False means it was too late to stop, so the session is given up although it became ready.
  if (stopCancel()) {
    conn.SetDeadline(net::kNoDeadline);
    return shared_from_this();
  }
  (void)Close();
  return base::Fail(ctx.Err().value_or(base::kCanceled));
}

}  // namespace client
