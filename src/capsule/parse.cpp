/*
 * Turns the value bytes of three kinds of capsule into records, and formats two of the records as
 * text. Each parser runs one decoder over the value and reads record after record until no bytes
 * are left. The loops rely on a failure staying set in the decoder, so they test failed() after a
 * group of reads, not after each one. One bad record fails the whole value: the records collected
 * before it are dropped and only the error is returned.
 */
#include <string>

#include "base/fmt.h"
#include "capsule/decoder.h"
#include "capsule/records.h"

namespace capsule {

std::string AssignedPrefix::String() const {
  return base::Sprintf("%d %s", RequestID, Prefix.String());
}

std::string RouteRange::String() const {
  return base::Sprintf("%s-%s proto %d", Start.String(), End.String(), Protocol);
}

base::Result<std::vector<AssignedPrefix>> ParseAddressAssign(std::span<const std::uint8_t> value) {
  decoder d(value);
  std::vector<AssignedPrefix> out;
  while (d.left() > 0 && !d.failed()) {
    std::uint64_t id = d.varint("request ID");
    std::uint8_t version = d.u8("IP version");
    netip::Addr a = d.addr(version, "address");
    int bits = d.u8("prefix length");
    // Tested before the prefix is built, so that leftovers of a failed read are not reported as a
    // bad prefix.
    if (d.failed()) break;
    netip::Prefix p(a, bits);
    if (!p.IsValid() || p.Masked() != p) {
      // Written out by hand: a length beyond the family has no Prefix text.
      d.fail(base::Sprintf("prefix %s/%d", a.String(), bits));
      break;
    }
    out.push_back(AssignedPrefix{id, p});
  }
  // An empty value never enters the loop and gives an empty list, not an error.
  if (d.err()) return base::Fail(*d.err());
  return out;
}

base::Result<std::vector<RouteRange>> ParseRouteAdvertisement(std::span<const std::uint8_t> value) {
  decoder d(value);
  std::vector<RouteRange> out;
  while (d.left() > 0 && !d.failed()) {
    std::uint8_t version = d.u8("IP version");
    netip::Addr start = d.addr(version, "start address");
    netip::Addr end = d.addr(version, "end address");
    std::uint8_t proto = d.u8("IP protocol");
    if (d.failed()) break;
    // Both ends were read with the same version byte. Equal ends pass and make a range of one
    // address.
    if (end < start) {
      d.fail(base::Sprintf("range %s-%s", start.String(), end.String()));
      break;
    }
    out.push_back(RouteRange{start, end, proto});
  }
  if (d.err()) return base::Fail(*d.err());
  return out;
}

namespace {

// Parameters: key (2 bytes), value length (2 bytes), value; a later key
// replaces an earlier one. A failure anywhere in the run fails the run.
std::map<std::uint16_t, std::vector<std::uint8_t>> parseParams(decoder& outer) {
  std::uint64_t n = outer.varint("service parameters length");
  auto run = outer.bytes(n, "service parameters");
  std::map<std::uint16_t, std::vector<std::uint8_t>> params;
  // A second decoder confines the reads to the run. With n = 7, a parameter of length 3 fits
  // exactly (2 + 2 + 3); length 4 fails here, even if more bytes follow in the outer value.
  decoder d(run);
  while (d.left() > 0 && !d.failed()) {
    std::uint16_t key = d.u16("parameter key");
    std::uint16_t len = d.u16("parameter length");
    auto v = d.bytes(len, "parameter value");
    if (d.failed()) break;
    params[key].assign(v.begin(), v.end());
  }
  // Callers look only at the outer decoder, so a failure of the inner one has to be carried over
  // to it.
  if (d.failed()) {
    outer.fail("service parameters");
    return {};
  }
  return params;
}

Nameserver parseNameserver(decoder& d) {
  Nameserver ns;
  ns.Priority = d.u16("service priority");
  // The count is read once, on entry; testing failed() stops a count larger than the data from
  // looping on.
  for (std::uint64_t i = 0, n = d.count("IPv4 address count"); i < n && !d.failed(); ++i) {
    ns.IPv4.push_back(d.addr(4, "IPv4 address"));
  }
  for (std::uint64_t i = 0, n = d.count("IPv6 address count"); i < n && !d.failed(); ++i) {
    ns.IPv6.push_back(d.addr(6, "IPv6 address"));
  }
  ns.AuthDomain = d.text("authentication domain name");
  ns.Params = parseParams(d);
  return ns;
}

std::vector<std::string> parseDomains(decoder& d, std::string_view countField,
                                      std::string_view field) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0, n = d.count(countField); i < n && !d.failed(); ++i) {
    out.push_back(d.text(field));
  }
  return out;
}

}  // namespace

base::Result<std::vector<DNSAssignment>> ParseDNSAssign(std::span<const std::uint8_t> value) {
  decoder d(value);
  std::vector<DNSAssignment> out;
  while (d.left() > 0 && !d.failed()) {
    DNSAssignment a;
    for (std::uint64_t i = 0, n = d.count("nameserver count"); i < n && !d.failed(); ++i) {
      // A nameserver cut short is still appended here, but the error return below discards the
      // whole list.
      a.Nameservers.push_back(parseNameserver(d));
    }
    a.InternalDomains = parseDomains(d, "internal domain count", "internal domain");
    a.SearchDomains = parseDomains(d, "search domain count", "search domain");
    out.push_back(std::move(a));
  }
  if (d.err()) return base::Fail(*d.err());
  return out;
}

}  // namespace capsule
