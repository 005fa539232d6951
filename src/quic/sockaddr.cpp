// Socket addresses in the form ngtcp2 takes them: the system's sockaddr
// structures, which ngtcp2's header brings in for the platform.
#include <array>
#include <cstring>

#include "quic/endpoint.h"

namespace quic {
namespace {

// Writes the port high byte first, as network order requires on any host: 443 (0x01BB) is stored
// as 01 BB. Copying bytes makes no alignment demand on `at`.
void putPort(std::uint16_t port, void* at) {
  const std::uint8_t b[2] = {std::uint8_t(port >> 8), std::uint8_t(port)};
  std::memcpy(at, b, 2);
}

std::uint16_t getPort(const void* at) {
  std::uint8_t b[2];
  std::memcpy(b, at, 2);
  // The bytes widen to int before the shift, so the high one survives: 01 BB gives 0x0100 | 0xBB =
  // 443.
  return std::uint16_t(b[0] << 8 | b[1]);
}

}  // namespace

ngtcp2_socklen toSockaddr(const netip::AddrPort& ap, ngtcp2_sockaddr_union& out) {
  // Clears the whole union, so fields not set below, such as the IPv6 flow label and scope, are
  // zero.
  std::memset(&out, 0, sizeof out);
  const netip::Addr& a = ap.Addr();
  if (a.Is4()) {
    out.in.sin_family = AF_INET;
    putPort(ap.Port(), &out.in.sin_port);
    auto b = a.As4();
    std::memcpy(&out.in.sin_addr, b.data(), 4);
    return sizeof out.in;
  }
  out.in6.sin6_family = AF_INET6;
  putPort(ap.Port(), &out.in6.sin6_port);
  auto b = a.As16();
  std::memcpy(&out.in6.sin6_addr, b.data(), 16);
  // The length returned is that of the structure filled in, not of the union.
  return sizeof out.in6;
}

netip::AddrPort fromSockaddr(const ngtcp2_sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const ngtcp2_sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return netip::AddrPort(netip::Addr::From4(b), getPort(&in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const ngtcp2_sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return netip::AddrPort(netip::Addr::From16(b), getPort(&in6->sin6_port));
  }
  // Families other than the two IP ones give a default-constructed AddrPort.
  return {};
}

}  // namespace quic
