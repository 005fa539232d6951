/*
 * Tests the parsers and encoders for the address, route and DNS values carried in capsules.
 * Parsers take the bare value, so hand-written bytes go to them directly, while encoder output
 * first passes through ValueOf, which strips the type and length. Accepted values are compared as
 * whole lists; for malformed ones the error kind and the full message are checked, because the
 * message names the field where parsing stopped.
 */
#include "capsule/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "capsule/capsule.h"
#include "support/addrs.h"
#include "varint/varint.h"

namespace capsule {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte runs, so that literal fields can be mixed with filler such as Bytes(16, 0).
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using testaddrs::A;
using testaddrs::P;

// The value of the one capsule in `b`.
Bytes ValueOf(const Bytes& b) {
  auto type = varint::Decode(b);
  auto len = varint::Decode(std::span(b).subspan(type->length));
  // Header and value must cover all of b, so a second capsule or a stray byte after the first
  // fails here. Both varints are used unchecked: b must hold a complete header.
  EXPECT_EQ(type->length + len->length + len->value, b.size());
  return Bytes(b.begin() + type->length + len->length, b.end());
}

TEST(ParseAddressAssign, Entries) {
  // An entry is a varint request ID, the IP version, 4 or 16 address bytes and the prefix length.
  // 0x40 0x40 is a two-byte varint for 64, so the second entry shows that the ID's width may vary.
  auto got = ParseAddressAssign(
      Cat({{0x05, 4, 10, 0, 0, 7, 32},
           {0x40, 0x40, 6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64},
           {0x00, 4, 0, 0, 0, 0, 32}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<AssignedPrefix>{
                      {5, P("10.0.0.7/32")}, {64, P("2001:db8::/64")}, {0, P("0.0.0.0/32")}}));
  // An empty value is a valid empty list, not an error.
  EXPECT_TRUE(ParseAddressAssign({})->empty());
}

TEST(ParseRouteAdvertisement, Ranges) {
  // An entry is the IP version, the start and end addresses and a protocol byte, with no request
  // ID. The second range lies inside the first but has another protocol, and both are kept as
  // sent. The IPv6 entry is split into parts and takes 1 + 16 + 16 + 1 = 34 bytes.
  auto got = ParseRouteAdvertisement(Cat({{4, 10, 0, 0, 1, 10, 0, 0, 9, 0},
                                          {4, 10, 0, 0, 5, 10, 0, 0, 5, 17},  // start == end
                                          {6},
                                          Bytes(16, 0),
                                          Bytes(16, 0xff),
                                          {6}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<RouteRange>{
                      {A("10.0.0.1"), A("10.0.0.9"), 0},
                      {A("10.0.0.5"), A("10.0.0.5"), 17},
                      {A("::"), A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 6},
                  }));
  EXPECT_TRUE(ParseRouteAdvertisement({})->empty());
}

// Two assignments of different shape for one capsule: the parser must find where the first ends by
// its counts and lengths alone. The second has no nameservers and no internal domains, so zero
// counts are encoded too.
std::vector<DNSAssignment> SampleDNS() {
  Nameserver plain;
  plain.Priority = 1;
  plain.IPv4 = {A("10.0.0.53")};
  plain.IPv6 = {A("fd00::53")};
  Nameserver tls;
  tls.Priority = 2;
  tls.IPv4 = {A("10.0.0.54"), A("10.0.0.55")};
  tls.AuthDomain = "dns.example";
  tls.Params = {{1, {2, 'd', 'o', 't'}}, {3, {0x03, 0x55}}};
  DNSAssignment full;
  full.Nameservers = {plain, tls};
  full.InternalDomains = {"corp.example", "lab.example"};
  full.SearchDomains = {"corp.example"};
  DNSAssignment bare;
  bare.SearchDomains = {""};
  return {full, bare};
}

TEST(Encoders, RoundTripThroughTheParsers) {
  std::vector<AssignedPrefix> prefixes = {
      {1, P("192.0.2.8/29")}, {varint::kMax, P("2001:db8::1/128")}, {0, P("::/128")}};
  Bytes b;
  AppendAddressAssign(b, prefixes);
  EXPECT_EQ(varint::Decode(b)->value, kAddressAssign);
  EXPECT_EQ(*ParseAddressAssign(ValueOf(b)), prefixes);

  std::vector<RouteRange> routes = {{A("0.0.0.0"), A("255.255.255.255"), 0},
                                    {A("2001:db8::"), A("2001:db8::ffff"), 58}};
  // Encoders append, and the check below decodes the type at the front of b, so the previous
  // capsule has to go first.
  b.clear();
  AppendRouteAdvertisement(b, routes);
  EXPECT_EQ(varint::Decode(b)->value, kRouteAdvertisement);
  EXPECT_EQ(*ParseRouteAdvertisement(ValueOf(b)), routes);

  b.clear();
  AppendDNSAssign(b, SampleDNS());
  EXPECT_EQ(varint::Decode(b)->value, kDNSAssign);
  auto dns = ParseDNSAssign(ValueOf(b));
  ASSERT_TRUE(dns) << dns.error().Message();
  EXPECT_EQ(*dns, SampleDNS());

  b.clear();
  AppendAddressAssign(b, {});
  // An empty list still makes a capsule: type 1 and length 0.
  EXPECT_EQ(b, (Bytes{0x01, 0x00}));
}

TEST(ParseDNSAssign, LaterParameterReplacesEarlier) {
  // One assignment, one nameserver with key 1 twice, no addresses or domains.
  Bytes params = {0, 1, 0, 1, 'a', 0, 1, 0, 2, 'b', 'c', 0, 7, 0, 0};
  // The first part reads: one nameserver, priority 9, no IPv4, no IPv6, an empty domain name, then
  // the parameter length 5 + 6 + 4 = 15, small enough for a one-byte varint. The closing zeros are
  // the internal and search domain counts.
  auto got = ParseDNSAssign(
      Cat({{1, 0, 9, 0, 0, 0, static_cast<std::uint8_t>(params.size())}, params, {0, 0}}));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const Nameserver& ns = (*got)[0].Nameservers.at(0);
  EXPECT_EQ(ns.Priority, 9);
  // Each parameter is a two-byte key, a two-byte length and the value. Key 1 comes as "a" and then
  // "bc", and the later one stays; key 7 has length 0 and is kept with an empty value.
  EXPECT_EQ(ns.Params, (std::map<std::uint16_t, Bytes>{{1, {'b', 'c'}}, {7, {}}}));
}

TEST(Parsers, MalformedValues) {
  Bytes v4 = {4, 10, 0, 0, 1};
  struct Case {
    const char* name;
    // The parsers return different types, so the wrappers below drop the parsed value and keep
    // only the error. They capture nothing, which lets them convert to this plain function
    // pointer.
    base::Result<void> (*parse)(const Bytes&);
    Bytes value;
    const char* message;
  };
  auto adr = [](const Bytes& b) -> base::Result<void> {
    if (auto r = ParseAddressAssign(b); !r) return base::Fail(r.error());
    return base::Ok();
  };
  auto rts = [](const Bytes& b) -> base::Result<void> {
    if (auto r = ParseRouteAdvertisement(b); !r) return base::Fail(r.error());
    return base::Ok();
  };
  auto dns = [](const Bytes& b) -> base::Result<void> {
    if (auto r = ParseDNSAssign(b); !r) return base::Fail(r.error());
    return base::Ok();
  };
  // A count larger than the bytes left is reported as the count itself: search count 2 with one
  // byte after it. If the count could fit, the item is blamed: one IPv4 address with two bytes
  // left. Parameters must end inside their own run: with run length 5, a two-byte value has only
  // 'x' inside, and the 'y' after it doesn't count. A good first entry doesn't save a list whose
  // second one is cut.
  Case cases[] = {
      {"version 5", adr, {0, 5, 10, 0, 0, 1, 32}, "capsule: malformed: address: IP version"},
      {"host bits", adr, {0, 4, 10, 0, 0, 1, 24}, "capsule: malformed: prefix 10.0.0.1/24"},
      {"length 33", adr, {0, 4, 10, 0, 0, 0, 33}, "capsule: malformed: prefix 10.0.0.0/33"},
      {"v6 host bits", adr, Cat({{7, 6}, Bytes(15, 0), {1, 127}}),
       "capsule: malformed: prefix ::1/127"},
      {"cut request ID", adr, {0x40}, "capsule: malformed: request ID"},
      {"cut address", adr, {0, 6, 1, 2}, "capsule: malformed: address"},
      {"no prefix length", adr, {0, 4, 10, 0, 0, 1}, "capsule: malformed: prefix length"},
      {"bad second entry", adr, {0, 4, 10, 0, 0, 1, 32, 1}, "capsule: malformed: IP version"},
      {"end before start",
       rts,
       {4, 10, 0, 0, 9, 10, 0, 0, 1, 0},
       "capsule: malformed: range 10.0.0.9-10.0.0.1"},
      {"route version",
       rts,
       {0, 1, 2, 3, 4, 1, 2, 3, 4, 0},
       "capsule: malformed: start address: IP version"},
      {"cut end", rts, Cat({v4, {10, 0}}), "capsule: malformed: end address"},
      {"no protocol", rts, Cat({v4, {10, 0, 0, 2}}), "capsule: malformed: IP protocol"},
      {"nameserver count", dns, {5, 0, 1}, "capsule: malformed: nameserver count"},
      {"priority", dns, {1, 0}, "capsule: malformed: service priority"},
      {"v4 count", dns, {1, 0, 1, 9, 1, 2}, "capsule: malformed: IPv4 address count"},
      {"v4 address", dns, {1, 0, 1, 1, 10, 0}, "capsule: malformed: IPv4 address"},
      {"v6 count", dns, {1, 0, 1, 0, 3}, "capsule: malformed: IPv6 address count"},
      {"v6 address", dns, {1, 0, 1, 0, 1, 0, 0, 0, 0}, "capsule: malformed: IPv6 address"},
      {"auth domain",
       dns,
       {1, 0, 1, 0, 0, 5, 'a'},
       "capsule: malformed: authentication domain name"},
      {"params length",
       dns,
       {1, 0, 1, 0, 0, 0, 0x40},
       "capsule: malformed: service parameters length"},
      {"params run", dns, {1, 0, 1, 0, 0, 0, 9, 0, 1}, "capsule: malformed: service parameters"},
      {"param past run",
       dns,
       {1, 0, 1, 0, 0, 0, 5, 0, 1, 0, 2, 'x', 'y', 0, 0},
       "capsule: malformed: service parameters"},
      {"cut param key",
       dns,
       {1, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       "capsule: malformed: service parameters"},
      {"internal count", dns, {0, 3}, "capsule: malformed: internal domain count"},
      {"internal domain", dns, {0, 1, 4, 'a'}, "capsule: malformed: internal domain"},
      {"search count", dns, {0, 0, 2, 0}, "capsule: malformed: search domain count"},
      {"search domain", dns, {0, 0, 1, 2, 'a'}, "capsule: malformed: search domain"},
      {"no search count", dns, {0, 0}, "capsule: malformed: search domain count"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.value);
    // Stops the test here, since the checks below read an error that a successful result doesn't
    // have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(kMalformed)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace capsule
