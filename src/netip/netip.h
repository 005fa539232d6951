// IP addresses, prefixes and address:port pairs, with the standard text forms
// (dotted quad, RFC 5952 for IPv6, "[addr]:port") and a total order (IPv4
// before IPv6, then by numeric value, then by zone).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace netip {

class Prefix;

class Addr {
 public:
  // The zero Addr is invalid: neither IPv4 nor IPv6.
  Addr() = default;

  static Addr From4(std::array<std::uint8_t, 4> b);
  static Addr From16(std::array<std::uint8_t, 16> b);  // always IPv6, mapped or not
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives the invalid Addr.
  static Addr FromBytes(std::span<const std::uint8_t> b);
  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0", "::ffff:192.0.2.1". IPv4 accepts
  // only four decimal parts without leading zeros.
  static base::Result<Addr> Parse(std::string_view s);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;  // IPv6 of the form ::ffff:a.b.c.d
  int BitLen() const { return bits_; }  // 32, 128, or 0 when invalid
  Addr Unmap() const;                   // ::ffff:a.b.c.d -> a.b.c.d; others unchanged

  std::string_view Zone() const;  // IPv6 zone, empty when none
  Addr WithZone(std::string_view zone) const;  // IPv4 and invalid addresses take no zone

  std::array<std::uint8_t, 4> As4() const;    // IPv4 or IPv4-mapped only
  std::array<std::uint8_t, 16> As16() const;  // IPv4 comes out mapped
  // The address bytes: 4 for IPv4, 16 for IPv6, none when invalid.
  std::span<const std::uint8_t> Bytes() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsGlobalUnicast() const;

  Addr Next() const;  // the invalid Addr after the last address of the family
  Addr Prev() const;  // the invalid Addr before the first address of the family

  // The prefix of the given length holding this address, host bits cleared.
  base::Result<Prefix> PrefixOf(int bits) const;

  std::string String() const;  // "invalid IP" for the zero Addr

  std::strong_ordering operator<=>(const Addr& o) const;
  bool operator==(const Addr& o) const { return (*this <=> o) == 0; }

  std::size_t Hash() const;

 private:
  std::array<std::uint8_t, 16> b_{};  // IPv4 in the first 4 bytes
  std::uint8_t bits_ = 0;
  std::shared_ptr<const std::string> zone_;  // null when there is none
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  // bits is clamped to nothing: a length outside 0..BitLen gives the invalid Prefix.
  Prefix(Addr a, int bits);

  // "10.0.0.0/8", "2001:db8::/32". Host bits are kept (see Masked); a zone,
  // a missing or non-decimal length and a length beyond the family fail.
  static base::Result<Prefix> Parse(std::string_view s);

  bool IsValid() const { return bits_ >= 0; }
  Addr Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsSingleIP() const;
  Prefix Masked() const;  // host bits cleared
  bool Contains(const netip::Addr& a) const;  // same family only; zones never match
  bool Overlaps(const Prefix& o) const;
  netip::Addr LastAddr() const;  // the highest address inside

  std::string String() const;  // "addr/bits", "invalid Prefix" when invalid

  std::strong_ordering operator<=>(const Prefix& o) const;  // family, bits, address
  bool operator==(const Prefix& o) const { return (*this <=> o) == 0; }
  std::size_t Hash() const;

 private:
  netip::Addr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr a, std::uint16_t port) : addr_(std::move(a)), port_(port) {}

  // "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%eth0]:443".
  static base::Result<AddrPort> Parse(std::string_view s);

  bool IsValid() const { return addr_.IsValid(); }
  const Addr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  std::string String() const;

  std::strong_ordering operator<=>(const AddrPort& o) const;
  bool operator==(const AddrPort& o) const { return (*this <=> o) == 0; }

 private:
  netip::Addr addr_;
  std::uint16_t port_ = 0;
};

}  // namespace netip

template <>
struct std::hash<netip::Addr> {
  std::size_t operator()(const netip::Addr& a) const { return a.Hash(); }
};
template <>
struct std::hash<netip::Prefix> {
  std::size_t operator()(const netip::Prefix& p) const { return p.Hash(); }
};
