// What the stack reads of a packet before lwIP sees it.
#include "direct/classify.h"

#include <gtest/gtest.h>

#include "direct/packets.h"

namespace direct_test {
namespace {

// Dereferences the parse result unchecked, so `s` must be a valid literal, with an IPv6 address in
// brackets.
netip::AddrPort AP(const char* s) {
  return *netip::AddrPort::Parse(s);
}

// An IPv6 packet whose upper-layer data sits behind the given extension
// headers (each: next header, then its bytes).
Bytes withExtensions(const Bytes& inner, std::vector<std::pair<std::uint8_t, Bytes>> exts) {
  // `inner` must be IPv6 with no extension headers of its own: byte 6 is taken as the upper
  // protocol and the data is expected right at byte 40.
  Bytes upper(inner.begin() + 40, inner.end());
  std::uint8_t next = inner[6];
  Bytes chain;
  // Goes from the last header to the first, since each one's first byte must name what follows it.
  // With {44, laterFrag}, {60, opts} around UDP, the options get 17, the fragment header 60 and
  // the fixed header 44.
  for (auto it = exts.rbegin(); it != exts.rend(); ++it) {
    Bytes h = it->second;
    h[0] = next;
    next = it->first;
    h.insert(h.end(), chain.begin(), chain.end());
    chain = h;
  }
  chain.insert(chain.end(), upper.begin(), upper.end());
  Bytes p(inner.begin(), inner.begin() + 40);
  p[6] = next;
  // The payload length counts the extension headers but not the 40 fixed bytes. The UDP checksum
  // stays right, as its pudo-header covers nothing changed here.
  packet_test::put16(p, 4, chain.size());
  p.insert(p.end(), chain.begin(), chain.end());
  return p;
}

TEST(Classify, TakesTCPAndUDPOnly) {
  Bytes syn4 = tcp(AP("10.7.0.2:40000"), AP("198.18.0.1:443"), SYN, 77, 0);
  Bytes syn6 = tcp(AP("[fd07::2]:40000"), AP("[2001:db8::1]:443"), SYN | 0x40, 77, 0);
  Bytes udp6 = udp(AP("[fd07::2]:5353"), AP("[2001:db8::1]:53"), {'q'});
  Bytes opts = {0, 0, 1, 4, 0, 0, 0, 0};             // hop-by-hop: one PadN option
  // The low three bits are not part of the offset, so 0x0528 reads as 1320 bytes with the
  // more-fragments bit clear.
  Bytes laterFrag = {0, 0, 0x05, 0x28, 0, 0, 0, 1};  // offset 165 * 8
  Bytes firstFrag = {0, 0, 0, 1, 0, 0, 0, 1};        // offset 0, more fragments

  struct row {
    const char* name;
    Bytes pkt;
    bool taken;
    bool ports;
  };
  // Works on a copy and leaves the IPv4 header checksum stale; the row expects the packet to be
  // taken all the same.
  auto fragment4 = [](Bytes p) {
    packet_test::put16(p, 6, 0x0010);  // offset 16 * 8
    return p;
  };
  // Leaves the length fields alone, so they promise more than is there: 35 bytes hold 15 of the 20
  // TCP header bytes, 45 hold 5 of the 8 UDP ones.
  auto cut = [](Bytes p, std::size_t n) {
    p.resize(n);
    return p;
  };
  std::vector<row> rows = {
      {"IPv4 SYN", syn4, true, true},
      {"IPv6 SYN", syn6, true, true},
      {"IPv6 UDP behind a hop-by-hop header", withExtensions(udp6, {{0, opts}}), true, true},
      {"IPv6 first fragment", withExtensions(udp6, {{44, firstFrag}}), true, true},
      {"IPv6 later fragment of UDP", withExtensions(udp6, {{44, laterFrag}}), true, false},
      {"IPv6 later fragment of options", withExtensions(udp6, {{44, laterFrag}, {60, opts}}), false,
       false},
      {"IPv6 nine extension headers",
       withExtensions(udp6, std::vector<std::pair<std::uint8_t, Bytes>>(9, {60, opts})), false,
       false},
      {"IPv4 later fragment", fragment4(syn4), true, false},
      {"IPv4 ICMP",
       ipPacket(*netip::Addr::Parse("10.7.0.2"), *netip::Addr::Parse("198.18.0.1"), 1, Bytes(8)),
       false, false},
      {"IPv4 to a multicast group", udp(AP("10.7.0.2:1"), AP("239.1.2.3:5"), {}), false, false},
      {"IPv4 broadcast", udp(AP("10.7.0.2:1"), AP("255.255.255.255:5"), {}), false, false},
      {"IPv6 to a multicast group", udp(AP("[fd07::2]:1"), AP("[ff02::fb]:5353"), {}), false,
       false},
      {"IPv4 TCP header cut short", cut(syn4, 35), false, false},
      {"IPv6 with its payload cut short", cut(udp6, 45), false, false},
      {"version 5",
       [&] {
         Bytes p = syn4;
         // Changes the version only; the header length stays at 5 words.
         p[0] = 0x55;
         return p;
       }(),
       false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto info = direct::classify(r.pkt);
    ASSERT_EQ(info.has_value(), r.taken);
    // A refused packet has no info, so `ports` in its row goes unchecked.
    if (!info) continue;
    EXPECT_EQ(info->ports, r.ports);
  }

  auto info = direct::classify(syn4);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->proto, direct::kTCP);
  EXPECT_EQ(info->src, *netip::Addr::Parse("10.7.0.2"));
  EXPECT_EQ(info->dst, *netip::Addr::Parse("198.18.0.1"));
  EXPECT_EQ(info->sport, 40000);
  EXPECT_EQ(info->dport, 443);
  EXPECT_EQ(info->tcpFlags, SYN);
  EXPECT_EQ(info->seq, 77u);
  info = direct::classify(withExtensions(udp6, {{0, opts}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->proto, direct::kUDP);
  // The port was read at byte 50, behind 40 fixed and 8 option bytes.
  EXPECT_EQ(info->dport, 53);
}

}  // namespace
}  // namespace direct_test
