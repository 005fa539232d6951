// What the stack reads of an outbound packet before handing it to lwIP:
// whether to take it at all (TCP and UDP to a unicast destination only; the
// rest, ICMPv6 neighbour discovery included, never reaches lwIP), and, when
// the transport header is in this packet, the ports and TCP flags that the
// connection gate and the flow table need.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "netip/netip.h"

namespace direct {

inline constexpr std::uint8_t kTCP = 6;
inline constexpr std::uint8_t kUDP = 17;

inline constexpr std::uint8_t kFIN = 0x01;
inline constexpr std::uint8_t kSYN = 0x02;
inline constexpr std::uint8_t kRST = 0x04;
inline constexpr std::uint8_t kACK = 0x10;

struct packetInfo {
  std::uint8_t proto = 0;  // kTCP or kUDP
  netip::Addr src;
  netip::Addr dst;
  bool ports = false;  // the transport header is here (not a later fragment)
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
  std::uint8_t tcpFlags = 0;
  std::uint32_t seq = 0;
};

// nullopt for anything the stack drops.
std::optional<packetInfo> classify(std::span<const std::uint8_t> pkt);

// Whether Inject hands the packet to the echo handling: IPv4 of at least 20
// bytes with protocol 1, or IPv6 of at least 40 bytes with next header 58.
bool isICMP(std::span<const std::uint8_t> pkt);

}  // namespace direct
