// Small IP packet helpers for the tunnel's packet path: reading addresses,
// clamping the TCP MSS of SYN segments, recognising and building ICMP and
// ICMPv6 packets, and Internet checksums.
//
// Everything here works on raw packet bytes. Only the functions that return a
// new packet (ICMPPacket, TooBig) allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netip/netip.h"

namespace packet {

// Source and destination of an IP packet.
struct AddrPair {
  netip::Addr Src;
  netip::Addr Dst;
};

// The addresses of an IPv4 packet (version 4, at least 20 bytes) or an IPv6
// packet (version 6, at least 40 bytes); nullopt for anything else. Nothing
// beyond the version and the length is checked.
std::optional<AddrPair> Addrs(std::span<const std::uint8_t> pkt);

// Lowers the MSS option of a TCP SYN segment in place so that segments fit a
// path MTU of `mtu` (MSS = mtu - 40 for IPv4, mtu - 60 for IPv6), keeping the
// TCP checksum valid by an incremental update. Returns whether the packet
// changed. Packets that are not an unfragmented TCP SYN with an MSS option
// larger than the new value are left alone; no option is ever added. IPv6
// extension headers are not followed.
bool ClampMSS(std::span<std::uint8_t> pkt, int mtu);

// An unfragmented ICMP (IPv4, protocol 1) or ICMPv6 (IPv6, next header 58)
// packet: its addresses and the ICMP message, which points into the packet
// and is at least 8 bytes long.
struct ICMPMessage {
  netip::Addr Src;
  netip::Addr Dst;
  std::span<const std::uint8_t> Message;
};
std::optional<ICMPMessage> ICMP(std::span<const std::uint8_t> pkt);

// A new IP packet from src to dst carrying the ICMP or ICMPv6 message, with
// the message's checksum (bytes 2-3) computed: an IPv4 header with TTL 64 and
// protocol 1, or an IPv6 header with hop limit 255 and next header 58.
// Returns an empty vector when the addresses are not of one family, the
// message is shorter than 8 bytes or too long for one packet.
std::vector<std::uint8_t> ICMPPacket(const netip::Addr& src, const netip::Addr& dst,
                                     std::span<const std::uint8_t> message);

// An ICMP (IPv4) or ICMPv6 echo request from src to dst: identifier `id`,
// sequence number `seq`, then `payload`. Empty under the same conditions as
// ICMPPacket.
std::vector<std::uint8_t> EchoRequest(const netip::Addr& src, const netip::Addr& dst,
                                      std::uint16_t id, std::uint16_t seq,
                                      std::span<const std::uint8_t> payload = {});

// The answer to a packet that is too large for the path: an ICMP
// "fragmentation needed" (type 3, code 4) or ICMPv6 "packet too big" (type 2)
// message reporting `mtu`, from the packet's destination to its source,
// quoting as much of the packet as the rules of each protocol allow (576
// bytes of reply for IPv4, 1280 for IPv6). Returns an empty vector for
// packets that must not be answered: not IPv4 or IPv6, or an ICMP error
// message themselves.
std::vector<std::uint8_t> TooBig(std::span<const std::uint8_t> pkt, int mtu);

// The last address of a prefix (every host bit set); the invalid address for
// the invalid prefix.
inline netip::Addr LastAddr(const netip::Prefix& p) {
  return p.LastAddr();
}

// The unfolded sum of the TCP/UDP/ICMPv6 pseudo-header: the 16-bit words of
// both addresses, the length and the protocol number. Callers add the data
// (Sum) and fold (Fold) it.
std::uint32_t PseudoHeaderSum(const netip::Addr& src, const netip::Addr& dst, std::uint8_t protocol,
                              std::uint32_t length);

// The ones' complement sum of data as big-endian 16-bit words (a final odd
// byte is the high byte of a word), added to `sum`. The result has its carries
// partly folded so that it can be added to again; fold it with Fold.
std::uint32_t Sum(std::span<const std::uint8_t> data, std::uint32_t sum = 0);

// The sum folded to 16 bits and complemented: the value to store in a
// checksum field.
std::uint16_t Fold(std::uint32_t sum);

// The Internet checksum (RFC 1071) of data, starting from `sum`.
inline std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint32_t sum = 0) {
  return Fold(Sum(data, sum));
}

}  // namespace packet
