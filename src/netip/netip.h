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
  bool Is4In6() const;                  // IPv6 of the form ::ffff:a.b.c.d
  int BitLen() const { return bits_; }  // 32, 128, or 0 when invalid
  Addr Unmap() const;                   // ::ffff:a.b.c.d -> a.b.c.d; others unchanged

  // IPv6 zone, empty when none. The text lives as long as this Addr or a copy of it.
  std::string_view Zone() const;
  Addr WithZone(std::string_view zone) const;  // IPv4 and invalid addresses take no zone

  std::array<std::uint8_t, 4> As4() const;    // IPv4 or IPv4-mapped; zeros otherwise
  std::array<std::uint8_t, 16> As16() const;  // IPv4 comes out mapped; zeros when invalid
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

  // The prefix of the given length holding this address, host bits cleared and
  // zone dropped. A negative length or one beyond BitLen fails; the invalid
  // Addr gives the invalid Prefix.
  base::Result<Prefix> PrefixOf(int bits) const;

  std::string String() const;             // "invalid IP" for the zero Addr
  void AppendTo(std::string& out) const;  // String() appended to out

  // Invalid first, then IPv4, then IPv6; within a family by numeric value,
  // then by zone (none first). An IPv4-mapped address is IPv6 here.
  std::strong_ordering operator<=>(const Addr& o) const;
  bool operator==(const Addr& o) const;

  std::size_t Hash() const;

 private:
  std::array<std::uint8_t, 16> b_{};  // IPv4 in the first 4 bytes
  std::uint8_t bits_ = 0;
  std::shared_ptr<const std::string> zone_;  // null when there is none
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  // A length outside 0..BitLen, or an invalid address, gives the invalid Prefix.
  // The zone of the address is dropped: prefixes carry none.
  Prefix(const netip::Addr& a, int bits);

  // "10.0.0.0/8", "2001:db8::/32". Host bits are kept (see Masked); a zone,
  // a missing or non-decimal length and a length beyond the family fail.
  static base::Result<Prefix> Parse(std::string_view s);

  bool IsValid() const { return bits_ >= 0; }
  netip::Addr Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsSingleIP() const;
  Prefix Masked() const;                      // host bits cleared
  bool Contains(const netip::Addr& a) const;  // same family only; zones never match
  bool Overlaps(const Prefix& o) const;
  netip::Addr LastAddr() const;  // the highest address inside

  std::string String() const;  // "addr/bits", "invalid Prefix" when invalid

  // Invalid first, then by family (IPv4 first), then by length (shorter
  // first), then by address; so a sorted list puts wider ranges before the
  // ranges they hold.
  std::strong_ordering operator<=>(const Prefix& o) const;
  bool operator==(const Prefix& o) const { return (*this <=> o) == 0; }
  std::size_t Hash() const;

 private:
  netip::Addr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(netip::Addr a, std::uint16_t port) : addr_(std::move(a)), port_(port) {}

  // "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%eth0]:443".
  static base::Result<AddrPort> Parse(std::string_view s);

  bool IsValid() const { return addr_.IsValid(); }
  const netip::Addr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  std::string String() const;  // "invalid AddrPort" when the address is invalid

  std::strong_ordering operator<=>(const AddrPort& o) const;  // address, then port
  bool operator==(const AddrPort& o) const { return (*this <=> o) == 0; }
  std::size_t Hash() const;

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
template <>
struct std::hash<netip::AddrPort> {
  std::size_t operator()(const netip::AddrPort& p) const { return p.Hash(); }
};
