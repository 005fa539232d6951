/*
 * Tests the packet helpers: reading addresses, building and recognising ICMP messages, answering
 * oversized packets, finding the last address of a prefix, and the checksum sums beneath them.
 * Expected bytes are written out by hand or checked with the reference functions from the shared
 * test header, so the code under test is not its own judge. Several tests chain the functions: a
 * packet built by ICMPPacket, EchoRequest or TooBig is parsed again by ICMP. Refusals show as an
 * empty optional from the parsers and as an empty packet from the builders.
 */
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "packet/tcp_packets.h"

namespace {

using packet_test::Bytes;
using packet_test::ipv4HeaderOK;
using packet_test::upperChecksumOK;

// Dereferences the parse result without a check, so it is only for literals known to be valid.
netip::Addr ip(std::string_view s) {
  return *netip::Addr::Parse(s);
}

TEST(Addrs, VersionsAndLengths) {
  struct Case {
    std::string name;
    Bytes pkt;
    std::string src, dst;  // empty: not ok
  };
  Bytes v4(20), v6(40);
  v4[0] = 0x45;
  v4[12] = 10, v4[15] = 2, v4[16] = 192, v4[18] = 2, v4[19] = 1;
  v6[0] = 0x60;
  // Source in bytes 8 to 23, destination in 24 to 39, so 2001::2 and fe80::1.
  v6[8] = 0x20, v6[9] = 0x01, v6[23] = 2, v6[24] = 0xfe, v6[25] = 0x80, v6[39] = 1;
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes v5 = v4;
  v5[0] = 0x55;
  const std::vector<Case> cases = {
      {"empty", {}, "", ""},
      {"10 bytes", cut(v4, 10), "", ""},
      {"ipv4 of 19 bytes", cut(v4, 19), "", ""},
      {"ipv4 of 20 bytes", v4, "10.0.0.2", "192.0.2.1"},
      {"ipv6 of 39 bytes", cut(v6, 39), "", ""},
      {"ipv6 of 40 bytes", v6, "2001::2", "fe80::1"},
      {"version 5", v5, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = packet::Addrs(c.pkt);
    // An empty src in the table stands for a refusal; the lines after the check would otherwise
    // parse an empty address.
    ASSERT_EQ(got.has_value(), !c.src.empty());
    if (!got) continue;
    EXPECT_EQ(got->Src, ip(c.src));
    EXPECT_EQ(got->Dst, ip(c.dst));
  }
}

// Bytes 2 and 3 hold a wrong checksum on purpose: the builder has to replace it, not sum over it
// or keep it.
const Bytes kEchoReply = {0, 0, 0xaa, 0xbb, 0x12, 0x34, 0x00, 0x01};

TEST(ICMPPacket, IPv4EchoReply) {
  Bytes got = packet::ICMPPacket(ip("10.0.0.1"), ip("10.0.0.2"), kEchoReply);
  // The ICMP checksum can be checked by hand: 0x1234 + 0x0001 = 0x1235, whose complement is
  // 0xedca. The total length 0x1c is 20 + 8.
  const Bytes want = {0x45, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01,
                      0x66, 0xdf, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02,
                      0x00, 0x00, 0xed, 0xca, 0x12, 0x34, 0x00, 0x01};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ipv4HeaderOK(got));
  // Summing a message together with its correct checksum gives 0. ICMP for IPv4 has no
  // pseudo-header, so the message alone is enough.
  EXPECT_EQ(packet_test::refChecksum(std::span(got).subspan(20)), 0);
}

TEST(ICMPPacket, IPv6EchoReply) {
  Bytes msg = kEchoReply;
  // Echo reply is type 129 in ICMPv6, against 0 in ICMP for IPv4.
  msg[0] = 129;
  Bytes got = packet::ICMPPacket(ip("2001:db8::1"), ip("2001:db8::2"), msg);
  // The checksum 0x1113 also covers the pseudo-header with both addresses, the length 8 and next
  // header 58 (0x3a), unlike the IPv4 one.
  const Bytes want = {0x60, 0x00, 0x00, 0x00, 0x00, 0x08, 0x3a, 0xff, 0x20, 0x01, 0x0d, 0xb8,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x02, 0x81, 0x00, 0x11, 0x13, 0x12, 0x34, 0x00, 0x01};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(upperChecksumOK(got, 58));
}

TEST(ICMPPacket, OddLengthMessagesAndRefusals) {
  // An odd length leaves a last byte without a partner, which the checksum must treat as the high
  // half of a word padded with zero.
  Bytes msg(13, 0x5a);
  Bytes v4 = packet::ICMPPacket(ip("192.0.2.9"), ip("10.0.0.2"), msg);
  ASSERT_EQ(v4.size(), 33u);
  EXPECT_TRUE(ipv4HeaderOK(v4));
  EXPECT_EQ(packet_test::refChecksum(std::span(v4).subspan(20)), 0);
  Bytes v6 = packet::ICMPPacket(ip("2001:db8::9"), ip("2001:db8::2"), msg);
  ASSERT_EQ(v6.size(), 53u);
  EXPECT_TRUE(upperChecksumOK(v6, 58));

  // Three reasons for an empty result: mixed address families, a message one byte short of the
  // 8-byte ICMP header, and invalid addresses.
  EXPECT_TRUE(packet::ICMPPacket(ip("10.0.0.1"), ip("2001:db8::2"), kEchoReply).empty());
  EXPECT_TRUE(packet::ICMPPacket(ip("10.0.0.1"), ip("10.0.0.2"), Bytes(7)).empty());
  EXPECT_TRUE(packet::ICMPPacket(netip::Addr(), netip::Addr(), kEchoReply).empty());
}

TEST(EchoRequest, TypeIdentifierSequenceAndPayloadForEachFamily) {
  const Bytes payload = {'p', 'i', 'n', 'g'};
  for (auto [src, dst, type] :
       {std::tuple("10.0.0.1", "10.0.0.2", 8), {"2001:db8::1", "2001:db8::2", 128}}) {
    Bytes pkt = packet::EchoRequest(ip(src), ip(dst), 0x1234, 0xabcd, payload);
    auto m = packet::ICMP(pkt);
    ASSERT_TRUE(m.has_value()) << src;
    // The checksum bytes are taken from the result itself, so this comparison says nothing about
    // them; the check below verifies them.
    EXPECT_EQ(Bytes(m->Message.begin(), m->Message.end()),
              (Bytes{std::uint8_t(type), 0, m->Message[2], m->Message[3], 0x12, 0x34, 0xab, 0xcd,
                     'p', 'i', 'n', 'g'}));
    EXPECT_TRUE(ip(src).Is4() ? packet_test::refChecksum(std::span(pkt).subspan(20)) == 0
                              : upperChecksumOK(pkt, 58));
  }
  EXPECT_TRUE(packet::EchoRequest(ip("10.0.0.1"), ip("2001:db8::2"), 1, 1).empty());
}

TEST(ICMP, RecognisesWhatICMPPacketBuilds) {
  for (auto [src, dst] : {std::pair("10.0.0.1", "10.0.0.2"), {"2001:db8::1", "2001:db8::2"}}) {
    Bytes pkt = packet::ICMPPacket(ip(src), ip(dst), kEchoReply);
    pkt.push_back(0xee);  // bytes past the IP length are not part of the message
    auto m = packet::ICMP(pkt);
    ASSERT_TRUE(m.has_value()) << src;
    EXPECT_EQ(m->Src, ip(src));
    EXPECT_EQ(m->Dst, ip(dst));
    EXPECT_EQ(Bytes(m->Message.begin(), m->Message.end()).size(), 8u);
    // Starts at byte 4 because the checksum in bytes 2 and 3 was recomputed and no longer matches
    // kEchoReply.
    EXPECT_EQ(Bytes(m->Message.begin() + 4, m->Message.end()),
              Bytes(kEchoReply.begin() + 4, kEchoReply.end()));
  }
}

TEST(ICMP, Refusals) {
  const Bytes v4 = packet::ICMPPacket(ip("10.0.0.1"), ip("10.0.0.2"), kEchoReply);
  const Bytes v6 = packet::ICMPPacket(ip("2001:db8::1"), ip("2001:db8::2"), kEchoReply);
  struct Case {
    std::string name;
    // A reference, so the base packets must outlive the table; each run edits its own copy.
    const Bytes& base;
    std::function<void(Bytes&)> edit;
  };
  // The IPv4 base is 28 bytes long, 20 + 8. A total of 27 leaves a message of 7, 29 runs past the
  // packet, and a header length of 0x47, 7 * 4 = 28, leaves no message at all. The IPv6 payload
  // length is 8, so 7 and 9 miss it on either side.
  const std::vector<Case> cases = {
      {"ipv4 more fragments", v4, [](Bytes& p) { p[6] = 0x20; }},
      {"ipv4 fragment offset", v4, [](Bytes& p) { p[7] = 1; }},
      {"ipv4 protocol 6", v4, [](Bytes& p) { p[9] = 6; }},
      {"ipv4 header length 16", v4, [](Bytes& p) { p[0] = 0x44; }},
      {"ipv4 message of 7 bytes", v4, [](Bytes& p) { p[3] = 27; }},
      {"ipv4 total past the packet", v4, [](Bytes& p) { p[3] = 29; }},
      {"ipv4 header length past the total", v4, [](Bytes& p) { p[0] = 0x47; }},
      {"ipv4 of 19 bytes", v4, [](Bytes& p) { p.resize(19); }},
      {"ipv6 next header 6", v6, [](Bytes& p) { p[6] = 6; }},
      {"ipv6 hop-by-hop first", v6, [](Bytes& p) { p[6] = 0; }},
      {"ipv6 payload of 7 bytes", v6, [](Bytes& p) { p[5] = 7; }},
      {"ipv6 payload past the packet", v6, [](Bytes& p) { p[5] = 9; }},
      {"ipv6 of 39 bytes", v6, [](Bytes& p) { p.resize(39); }},
      {"version 0", v4, [](Bytes& p) { p[0] = 0x05; }},
  };
  for (const auto& c : cases) {
    Bytes p = c.base;
    c.edit(p);
    EXPECT_FALSE(packet::ICMP(p).has_value()) << c.name;
  }
  EXPECT_FALSE(packet::ICMP({}).has_value());
}

TEST(TooBig, IPv4FragmentationNeeded) {
  // 1460 bytes of payload and 40 of headers make 1500, above the MTU of 1280 and long enough for
  // the quote to be cut.
  Bytes big = packet_test::tcpPacket(false, 0x10, {}, 1460);
  Bytes r = packet::TooBig(big, 1280);
  ASSERT_EQ(r.size(), 576u);  // the quote stops at the IPv4 minimum reassembly size
  EXPECT_TRUE(ipv4HeaderOK(r));
  auto m = packet::ICMP(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Src, ip("192.0.2.1"));
  EXPECT_EQ(m->Dst, ip("10.0.0.2"));
  // Type 3, code 4 is "fragmentation needed"; the next-hop MTU sits in bytes 6 and 7.
  EXPECT_EQ(m->Message[0], 3);
  EXPECT_EQ(m->Message[1], 4);
  EXPECT_EQ(m->Message[6] << 8 | m->Message[7], 1280);
  EXPECT_EQ(packet_test::refChecksum(m->Message), 0);
  // The quote follows the 8-byte ICMP header and must be the start of the original packet, here
  // 576 - 28 = 548 bytes.
  EXPECT_TRUE(std::equal(m->Message.begin() + 8, m->Message.end(), big.begin()));
}

TEST(TooBig, IPv6PacketTooBig) {
  Bytes big = packet_test::tcpPacket(true, 0x10, {}, 1900);
  Bytes r = packet::TooBig(big, 1280);
  // The answer is capped at the IPv6 minimum MTU: 40 + 8 bytes of headers and 1232 of the
  // 1960-byte original.
  ASSERT_EQ(r.size(), 1280u);
  EXPECT_TRUE(upperChecksumOK(r, 58));
  auto m = packet::ICMP(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Src, ip("2001:db8::1"));
  EXPECT_EQ(m->Dst, ip("2001:db8::2"));
  EXPECT_EQ(m->Message[0], 2);
  EXPECT_EQ(m->Message[1], 0);
  // ICMPv6 carries the MTU as 32 bits in bytes 4 to 7, not as 16 bits like IPv4.
  EXPECT_EQ(m->Message[4] << 24 | m->Message[5] << 16 | m->Message[6] << 8 | m->Message[7], 1280);
  EXPECT_TRUE(std::equal(m->Message.begin() + 8, m->Message.end(), big.begin()));

  Bytes small = packet_test::tcpPacket(true, 0x10, {}, 10);
  Bytes rs = packet::TooBig(small, 1280);
  EXPECT_EQ(rs.size(), 48 + small.size());  // a short packet is quoted whole
  EXPECT_TRUE(upperChecksumOK(rs, 58));
}

TEST(TooBig, ErrorsAndOddPacketsGetNoAnswer) {
  // ICMP errors must not be answered with errors, or two hosts could keep triggering each other.
  // Type 3 is such an error in IPv4.
  Bytes icmp4Error =
      packet::ICMPPacket(ip("10.0.0.2"), ip("192.0.2.1"), Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0x45});
  // All eight bytes are 1, so the type is 1, destination unreachable; ICMPv6 types below 128 are
  // errors.
  Bytes icmp6Error = packet::ICMPPacket(ip("2001:db8::2"), ip("2001:db8::1"), Bytes(8, 1));
  Bytes echo4 = packet::ICMPPacket(ip("10.0.0.2"), ip("192.0.2.1"), Bytes{8, 0, 0, 0, 0, 0, 0, 0});
  Bytes laterFragment = packet_test::tcpPacket(false, 0x10, {}, 100);
  // The fragment offset counts units of 8 bytes, so this piece starts at byte 80 and holds no
  // transport header to quote.
  laterFragment[7] = 10;
  EXPECT_TRUE(packet::TooBig(icmp4Error, 1280).empty());
  EXPECT_TRUE(packet::TooBig(icmp6Error, 1280).empty());
  EXPECT_TRUE(packet::TooBig(laterFragment, 1280).empty());
  EXPECT_TRUE(packet::TooBig(Bytes(30, 0x55), 1280).empty());
  EXPECT_FALSE(packet::TooBig(echo4, 1280).empty());  // an echo request is answered
}

TEST(LastAddr, Prefixes) {
  // Sets the host bits to one: /30 leaves two of them, so .0 becomes .3. A /32 has none and gives
  // its own address, and an invalid prefix gives an invalid address.
  EXPECT_EQ(packet::LastAddr(*netip::Prefix::Parse("10.0.0.0/30")), ip("10.0.0.3"));
  EXPECT_EQ(packet::LastAddr(*netip::Prefix::Parse("2001:db8::/64")),
            ip("2001:db8::ffff:ffff:ffff:ffff"));
  EXPECT_EQ(packet::LastAddr(*netip::Prefix::Parse("0.0.0.0/0")), ip("255.255.255.255"));
  EXPECT_EQ(packet::LastAddr(*netip::Prefix::Parse("192.0.2.7/32")), ip("192.0.2.7"));
  EXPECT_FALSE(packet::LastAddr(netip::Prefix()).IsValid());
}

TEST(PseudoHeaderSum, VerifiesRealSegments) {
  for (bool v6 : {false, true}) {
    for (std::size_t payload : {0, 1, 7, 1000}) {
      Bytes p = packet_test::tcpPacket(v6, 0x18, {1, 1, 2}, payload);
      auto a = packet::Addrs(p);
      std::size_t off = v6 ? 40 : 20;
      auto seg = std::span(p).subspan(off);
      std::uint32_t ph = packet::PseudoHeaderSum(a->Src, a->Dst, 6, std::uint32_t(seg.size()));
      // The segment still contains its checksum, so adding the pseudo-header sum must bring the
      // result to 0.
      EXPECT_EQ(packet::Checksum(seg, ph), 0) << v6 << " " << payload;
    }
  }
}

}  // namespace

// The word-at-a-time sum against the plain one, 16 bits at a time, at every
// length and alignment up to a few hundred bytes, with bytes that make many
// carries, none, or a mix, and starting sums near the fold boundaries.
TEST(Checksum, MatchesThePlainSumAtEveryLengthAndAlignment) {
  auto plain = [](std::span<const std::uint8_t> b, std::uint32_t start) {
    // With 64 bits no carry is lost while adding, even from a start near the 32-bit limit; folding
    // waits until the end.
    std::uint64_t s = start;
    for (std::size_t i = 0; i < b.size(); i += 2) {
      s += std::uint32_t(b[i]) << 8;
      if (i + 1 < b.size()) s += b[i + 1];
    }
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return std::uint16_t(~s);
  };
  Bytes mixed(320), ones(320, 0xff), zeros(320, 0);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = std::uint8_t(i * 151 + 7);
  for (const Bytes* data : {&mixed, &ones, &zeros}) {
    // 0xffff and 0x1fffe both fold to 0xffff, the latter only after a carry. 0xfffffff0 would
    // overflow a 32-bit sum as soon as 16 is added.
    for (std::uint32_t start : {0u, 1u, 0xffffu, 0x1fffeu, 0xfffffff0u}) {
      // Eight consecutive starts cover each position within an 8-byte word, and the lengths run
      // from 0 to the end of the data.
      for (std::size_t at = 0; at < 8; ++at) {
        for (std::size_t len = 0; at + len <= data->size(); ++len) {
          auto b = std::span(*data).subspan(at, len);
          ASSERT_EQ(packet::Checksum(b, start), plain(b, start))
              << at << " " << len << " " << start;
        }
      }
    }
  }
}
