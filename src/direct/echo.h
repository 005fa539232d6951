// Echo requests (ping) from a tunnel. The stack does not answer them
// itself: each one is sent for real through the tunnel's Dial, and only a
// reply from the destination becomes a reply packet to the tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "direct/link.h"
#include "netip/netip.h"

namespace direct {

// How long an echo waits for its reply.
inline constexpr std::chrono::seconds kEchoTimeout{5};

// Handles an ICMP or ICMPv6 packet from the tunnel: echo requests within the
// NIC's 64 places are sent on; everything else is dropped.
void echo(const std::shared_ptr<link>& l, std::span<const std::uint8_t> pkt);

// Sends one echo request (`msg`, an ICMP or ICMPv6 message) to `dst` and
// returns the reply's message, or nullopt after kEchoTimeout, on failure
// or when the NIC closes.
std::optional<std::vector<std::uint8_t>> ping(link& l, const netip::Addr& dst,
                                              std::span<const std::uint8_t> msg);

}  // namespace direct
