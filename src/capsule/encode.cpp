/*
 * Builds the values of the configuration capsules. Each public function writes its records into a
 * temporary vector first, because AppendCapsule puts the value's length in front of it. Records
 * follow one another with no overall count, so a reader continues until the value is used up.
 */
#include "capsule/capsule.h"
#include "capsule/records.h"
#include "varint/varint.h"

namespace capsule {
namespace {

void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  // High byte first, as decoder::u16 reads it: 258 becomes 01 02.
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void appendBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

void appendText(std::vector<std::uint8_t>& out, const std::string& s) {
  // The length counts bytes, not characters, and no terminator is written.
  varint::Append(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// IP version (4, 6, or 0 for an invalid address) then the address bytes.
void appendVersioned(std::vector<std::uint8_t>& out, const netip::Addr& a) {
  out.push_back(a.Is4() ? 4 : a.Is6() ? 6 : 0);
  appendBytes(out, a.Bytes());
}

void appendNameserver(std::vector<std::uint8_t>& out, const Nameserver& ns) {
  appendU16(out, ns.Priority);
  // The list tells the address family, so no version byte is written: two IPv4 addresses take a
  // count of 2 and then 8 bytes.
  varint::Append(out, ns.IPv4.size());
  for (const auto& a : ns.IPv4) appendBytes(out, a.Bytes());
  varint::Append(out, ns.IPv6.size());
  for (const auto& a : ns.IPv6) appendBytes(out, a.Bytes());
  appendText(out, ns.AuthDomain);
  // Collected separately because the total size goes in front. That size is in bytes, not entries:
  // one parameter with a 2-byte value counts as 6.
  std::vector<std::uint8_t> params;
  for (const auto& [key, value] : ns.Params) {
    appendU16(params, key);
    appendU16(params, static_cast<std::uint16_t>(value.size()));
    appendBytes(params, value);
  }
  varint::Append(out, params.size());
  appendBytes(out, params);
}

}  // namespace

void AppendAddressAssign(std::vector<std::uint8_t>& out, std::span<const AssignedPrefix> prefixes) {
  std::vector<std::uint8_t> v;
  for (const auto& p : prefixes) {
    varint::Append(v, p.RequestID);
    appendVersioned(v, p.Prefix.Addr());
    v.push_back(static_cast<std::uint8_t>(p.Prefix.Bits()));
  }
  AppendCapsule(out, kAddressAssign, v);
}

void AppendRouteAdvertisement(std::vector<std::uint8_t>& out, std::span<const RouteRange> routes) {
  std::vector<std::uint8_t> v;
  for (const auto& r : routes) {
    appendVersioned(v, r.Start);
    // End has no version byte of its own, so it must be of the same family as Start for a reader
    // to know its length.
    appendBytes(v, r.End.Bytes());
    v.push_back(r.Protocol);
  }
  AppendCapsule(out, kRouteAdvertisement, v);
}

void AppendDNSAssign(std::vector<std::uint8_t>& out, std::span<const DNSAssignment> dns) {
  std::vector<std::uint8_t> v;
  for (const auto& a : dns) {
    // The three lists go out in a fixed order, each behind its own count; an empty list still
    // writes its zero, which keeps the later ones in place.
    varint::Append(v, a.Nameservers.size());
    for (const auto& ns : a.Nameservers) appendNameserver(v, ns);
    varint::Append(v, a.InternalDomains.size());
    for (const auto& d : a.InternalDomains) appendText(v, d);
    varint::Append(v, a.SearchDomains.size());
    for (const auto& d : a.SearchDomains) appendText(v, d);
  }
  AppendCapsule(out, kDNSAssign, v);
}

}  // namespace capsule
