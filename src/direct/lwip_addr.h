// Addresses between lwIP and netip, for the files that include lwIP.
#pragma once

#include <array>
#include <cstring>

#include "lwip/ip_addr.h"
#include "netip/netip.h"

namespace direct {

inline netip::Addr fromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return netip::Addr::From4(b);
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return netip::Addr::From16(b);
}

// Keeps the family: an IPv4-mapped address stays IPv6, as in its packets.
inline ip_addr_t toLwip(const netip::Addr& a) {
  ip_addr_t out{};
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.Bytes().data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.Bytes().data(), 16);
  }
  return out;
}

}  // namespace direct
