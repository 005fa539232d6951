/*
 * Tests the two directions of segmentation offload: Segmenter cuts a super-packet into packets
 * within the MTU, and Coalescer joins such packets into writes that start with a VirtioHeader. The
 * parameterized test runs the full circle, from super-packet to segments to joined writes and back
 * to segments, and demands identical bytes at the end. The remaining tests cover what ends a run,
 * what Load refuses, and a partial checksum without GSO. Callers load once and call Next while
 * Pending; on the other side they flush when Add returns false and then add the same packet again.
 */
#include "packet/offload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/tcp_packets.h"

namespace {

using packet::Coalescer;
using packet::Segmenter;
using packet::VirtioHeader;
using packet_test::Bytes;
using packet_test::ipv4HeaderOK;
using packet_test::put16;
using packet_test::tcpPacket;
using packet_test::upperChecksumOK;

constexpr std::uint8_t kFIN = 0x01, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;
constexpr std::size_t kMTU = 1280;

// Reads the first byte, so the packet must not be empty. An IPv4 first byte of 0x45 gives 5 * 4 =
// 20.
std::size_t ipLen(const Bytes& p) {
  return (p[0] >> 4) == 6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
}
std::uint32_t get32(const Bytes& p, std::size_t at) {
  return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 |
         std::uint32_t(p[at + 2]) << 8 | p[at + 3];
}
std::uint16_t get16(const Bytes& p, std::size_t at) {
  return std::uint16_t(p[at] << 8 | p[at + 1]);
}

// A UDP datagram of `payload` bytes between the addresses tcpPacket uses,
// with a valid checksum.
Bytes udpPacket(bool v6, std::size_t payload) {
  Bytes p = tcpPacket(v6, 0, {}, payload + 12);  // 20-byte TCP header = 8 UDP + 12
  const std::size_t ip = ipLen(p);
  p.resize(ip + 8 + payload);
  if (v6) {
    put16(p, 4, 8 + payload);
  } else {
    put16(p, 2, p.size());
    put16(p, 10, 0);
    put16(p, 10, packet_test::refChecksum(std::span(p).first(20)));
  }
  p[v6 ? 6 : 9] = 17;
  put16(p, ip + 4, 8 + payload);
  // The checksum field is part of the summed bytes, so it has to be zero while the sum is
  // computed.
  put16(p, ip + 6, 0);
  // Consecutive bytes differ by 5, so the pattern repeats after 256 bytes. Segments of 1200 bytes
  // start at different points of it, which makes a swapped or shifted piece visible.
  for (std::size_t i = 0; i < payload; i++) p[ip + 8 + i] = std::uint8_t(i * 5 + 1);
  put16(p, ip + 6, packet_test::refChecksum(packet_test::withPseudo(p, ip, 17)));
  return p;
}

// A super-packet as the kernel hands it over: the transport checksum holds
// only the pseudo-header sum (a garbage value here: the segmenter must not
// trust it).
VirtioHeader gsoHeader(const Bytes& p, std::uint8_t type, std::uint16_t size) {
  VirtioHeader h;
  h.Flags = VirtioHeader::kNeedsCsum;
  h.GSOType = type;
  h.GSOSize = size;
  h.CsumStart = std::uint16_t(ipLen(p));
  // The protocol byte, at 6 in IPv6 and 9 in IPv4, selects where the checksum field lies within
  // the transport header: 16 for TCP, 6 for UDP.
  h.CsumOffset = p[(p[0] >> 4) == 6 ? 6 : 9] == 6 ? 16 : 6;
  return h;
}

// Loads one packet and drains the segmenter, checking the status of Load on the way. After a
// refusal the loop relies on Pending being false, so the result is empty.
std::vector<Bytes> segmentAll(const VirtioHeader& h, Bytes pkt, std::size_t mtu,
                              Segmenter::Status want = Segmenter::Status::kOK) {
  Segmenter s;
  EXPECT_EQ(s.Load(h, pkt, mtu), want);
  std::vector<Bytes> out;
  // Large enough for the biggest IPv4 packet, whose 16-bit total length ends at 65535. It is
  // reused, so each segment is copied out before the next call.
  Bytes buf(65535);
  while (s.Pending()) {
    std::size_t n = s.Next(buf);
    out.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
  return out;
}

Bytes payloadOf(const Bytes& p, bool tcp) {
  // TCP's data offset, in the high nibble of byte 12, counts 4-byte words and includes options;
  // the UDP header is fixed at 8 bytes.
  std::size_t at = ipLen(p) + (tcp ? std::size_t(p[ipLen(p) + 12] >> 4) * 4 : 8);
  return Bytes(p.begin() + std::ptrdiff_t(at), p.end());
}

struct SegmentCase {
  std::string name;
  bool v6, tcp;
  std::size_t payload;
  std::uint16_t gsoSize;
  std::uint8_t flags;  // TCP
};

class SegmentTest : public testing::TestWithParam<SegmentCase> {};

// Every segment is a valid packet within the MTU; together they carry the
// payload in order; FIN and PSH only on the last, CWR only on the first;
// IDs and sequence numbers advance. The coalescer joins them back into a
// super-packet that segments to the same bytes.
TEST_P(SegmentTest, CutsAndJoinsBack) {
  const auto& c = GetParam();
  // The twelve option bytes, two no-ops and a 10-byte timestamp, make the TCP header 32 bytes
  // long. Segment sizes in the table have to leave room for that.
  Bytes orig = c.tcp ? tcpPacket(c.v6, c.flags, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, c.payload)
                     : udpPacket(c.v6, c.payload);
  if (!c.v6) put16(orig, 4, 0xfffe);  // the IPv4 ID wraps
  const std::size_t ip = ipLen(orig);
  // Only this copy gets the unusable transport checksum; orig stays as the reference for sequence
  // numbers and payload.
  Bytes kernel = orig;
  put16(kernel, ip + (c.tcp ? 16 : 6), 0xbeef);
  if (!c.v6) {
    // The new ID makes the old header checksum stale, so it is computed again over a zeroed field.
    put16(kernel, 10, 0);
    put16(kernel, 10, packet_test::refChecksum(std::span(kernel).first(20)));
  }
  const std::uint8_t type = !c.tcp ? VirtioHeader::kGSOUDPL4
                            : c.v6 ? VirtioHeader::kGSOTCPv6
                                   : VirtioHeader::kGSOTCPv4;
  auto segs = segmentAll(gsoHeader(kernel, type, c.gsoSize), kernel, kMTU);
  // Rounds up: 5000 bytes at 1188 give 6187 / 1188 = 5 segments, the last with 248 bytes. An empty
  // payload still yields one packet, which the formula alone would count as zero.
  const std::size_t want = c.payload == 0 ? 1 : (c.payload + c.gsoSize - 1) / c.gsoSize;
  ASSERT_EQ(segs.size(), want);

  Bytes joined;
  for (std::size_t i = 0; i < segs.size(); i++) {
    const Bytes& s = segs[i];
    SCOPED_TRACE(i);
    EXPECT_LE(s.size(), kMTU);
    EXPECT_TRUE(upperChecksumOK(s, c.tcp ? 6 : 17));
    if (c.v6) {
      EXPECT_EQ(get16(s, 4), s.size() - 40);
    } else {
      EXPECT_TRUE(ipv4HeaderOK(s));
      EXPECT_EQ(get16(s, 2), s.size());
      // The cast wraps the expected ID as the 16-bit field does: 0xfffe, 0xffff, 0, 1.
      EXPECT_EQ(get16(s, 4), std::uint16_t(0xfffe + i));
    }
    if (c.tcp) {
      EXPECT_EQ(get32(s, ip + 4), get32(orig, ip + 4) + i * c.gsoSize);
      const bool last = i + 1 == segs.size();
      std::uint8_t f = c.flags;
      if (!last) f &= std::uint8_t(~(kFIN | kPSH));
      if (i > 0) f &= std::uint8_t(~kCWR);
      EXPECT_EQ(s[ip + 13], f);
    } else {
      EXPECT_EQ(get16(s, ip + 4), s.size() - ip);
    }
    Bytes p = payloadOf(s, c.tcp);
    joined.insert(joined.end(), p.begin(), p.end());
  }
  EXPECT_EQ(joined, payloadOf(orig, c.tcp));

  // Back through the coalescer: TCP with only ACK and PSH joins into one
  // write that segments to the same packets; anything else goes one by one.
  const bool joinable = c.tcp && c.payload > 0 && (c.flags & ~kPSH) == kACK;
  Coalescer co;
  std::vector<Bytes> writes;
  for (const Bytes& s : segs) {
    // A refused packet ends the current run: the run is written out, and the same packet must then
    // be accepted by the emptied coalescer.
    if (!co.Add(s)) {
      auto w = co.Flush();
      writes.emplace_back(w.begin(), w.end());
      ASSERT_TRUE(co.Add(s));
    }
  }
  // The last run is still held after the loop, because only a refusal flushes inside it.
  auto w = co.Flush();
  writes.emplace_back(w.begin(), w.end());
  EXPECT_FALSE(co.Pending());
  ASSERT_EQ(writes.size(), joinable ? 1 : segs.size());
  std::vector<Bytes> again;
  for (const Bytes& wr : writes) {
    // A write is the virtio header followed directly by the packet, so it can be parsed and loaded
    // like a super-packet from the kernel.
    auto h = VirtioHeader::Parse(std::span(wr).first<VirtioHeader::kSize>());
    auto got = segmentAll(h, Bytes(wr.begin() + VirtioHeader::kSize, wr.end()), kMTU);
    again.insert(again.end(), got.begin(), got.end());
  }
  EXPECT_EQ(again, segs);
}

// Sizes sit on the edges. "tcp4_largest" fills the IPv4 length field to exactly 65535, and its
// segments of 1228 + 52 = 1280 bytes exactly meet the MTU. "tcp4_fin_cwr" gives three segments, so
// the middle one must lose FIN, PSH and CWR alike. "tcp6_fin" leaves a single byte for the last
// segment.
INSTANTIATE_TEST_SUITE_P(
    Offload, SegmentTest,
    testing::Values(SegmentCase{"tcp4_remainder", false, true, 5000, 1188, kACK | kPSH},
                    SegmentCase{"tcp4_exact", false, true, 3 * 1188, 1188, kACK},
                    SegmentCase{"tcp4_fin_cwr", false, true, 2500, 1188, kACK | kFIN | kPSH | kCWR},
                    SegmentCase{"tcp4_one_short", false, true, 100, 1188, kACK},
                    SegmentCase{"tcp4_no_payload", false, true, 0, 1188, kACK},
                    SegmentCase{"tcp4_largest", false, true, 65535 - 52, 1228, kACK},
                    SegmentCase{"tcp6", true, true, 4000, 1168, kACK | kPSH},
                    SegmentCase{"tcp6_fin", true, true, 1169, 1168, kACK | kFIN},
                    SegmentCase{"udp4", false, false, 3000, 1200, 0},
                    SegmentCase{"udp6", true, false, 2400, 1200, 0}),
    [](const auto& info) { return info.param.name; });

// The coalescer leaves a run where the flow, the sequence or the segment
// shape changes.
TEST(Coalescer, Breaks) {
  const Bytes first = tcpPacket(false, kACK, {}, 1000);
  auto next = [&](auto change) {
    Bytes p = tcpPacket(false, kACK, {}, 1000);
    // Writes only the low half of the sequence number, so adding 1000 must not carry into bytes 24
    // and 25.
    put16(p, 26, get32(p, 24) + 1000);  // the sequence number after the first's
    change(p);
    // Computed after the change, so that a refusal comes from the changed field and not from a
    // broken TCP checksum.
    put16(p, 36, 0);
    put16(p, 36, packet_test::refChecksum(packet_test::withPseudo(p, 20, 6)));
    return p;
  };
  struct breakCase {
    std::string name;
    std::function<void(Bytes&)> change;
    bool joins;
  };
  std::vector<breakCase> cases = {
      {"next in order", [](Bytes&) {}, true},
      {"sequence gap", [](Bytes& p) { p[27] += 1; }, false},
      {"other port", [](Bytes& p) { p[21] += 1; }, false},
      {"other ack", [](Bytes& p) { p[31] += 1; }, false},
      {"other window", [](Bytes& p) { p[35] += 1; }, false},
      {"FIN", [](Bytes& p) { p[33] |= kFIN; }, false},
      {"longer than the first", [](Bytes& p) { p.push_back(0); }, false},
      {"other TTL", [](Bytes& p) { p[8] = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = next(c.change);
    // The packet that grew by a byte also needs its total length and IPv4 header checksum to
    // match.
    if (!c.joins && p.size() != first.size()) {
      put16(p, 2, p.size());
      put16(p, 10, 0);
      put16(p, 10, packet_test::refChecksum(std::span(p).first(20)));
    }
    Coalescer co;
    ASSERT_TRUE(co.Add(first));
    EXPECT_EQ(co.Add(p), c.joins);
    EXPECT_EQ(co.Count(), c.joins ? 2u : 1u);
  }

  // After a short segment or a PSH nothing more joins.
  Coalescer co;
  Bytes psh = tcpPacket(false, kACK | kPSH, {}, 1000);
  ASSERT_TRUE(co.Add(psh));
  // The same packet joins in the "next in order" case, so here the PSH before it is what closes
  // the run.
  EXPECT_FALSE(co.Add(next([](Bytes&) {})));
}

// Packets the segmenter refuses, and nothing is pending after.
TEST(Segmenter, Refuses) {
  using S = Segmenter::Status;
  const Bytes tcp = tcpPacket(false, kACK, {}, 3000);
  struct refuseCase {
    std::string name;
    Bytes pkt;
    VirtioHeader h;
    S want;
  };
  auto h = [&](std::uint8_t type, std::uint16_t size) { return gsoHeader(tcp, type, size); };
  Bytes truncated = tcp;
  // Leaves the IPv4 header whole but only 10 bytes of the TCP header.
  truncated.resize(30);
  Bytes badLength = tcp;
  put16(badLength, 2, 100);
  // The payload alone fills the MTU, so with 40 header bytes the packet has 1320.
  Bytes big = tcpPacket(false, kACK, {}, kMTU);
  VirtioHeader csumOutside;
  csumOutside.Flags = VirtioHeader::kNeedsCsum;
  csumOutside.CsumStart = 20;
  // Paired below with a packet of 140 bytes, so a checksum field at 20 + 1320 lies far outside it.
  csumOutside.CsumOffset = std::uint16_t(big.size());
  std::vector<refuseCase> cases = {
      {"segments over the MTU", tcp, h(VirtioHeader::kGSOTCPv4, kMTU), S::kTooBig},
      {"whole packet over the MTU", big, VirtioHeader{}, S::kTooBig},
      {"TCPv6 type on IPv4", tcp, h(VirtioHeader::kGSOTCPv6, 1000), S::kMalformed},
      {"UDP type on TCP", tcp, h(VirtioHeader::kGSOUDPL4, 1000), S::kMalformed},
      {"fragmentation offload", tcp, h(VirtioHeader::kGSOUDP, 1000), S::kUnsupported},
      {"unknown type", tcp, h(9, 1000), S::kUnsupported},
      {"zero segment size", tcp, h(VirtioHeader::kGSOTCPv4, 0), S::kMalformed},
      {"truncated header", truncated, h(VirtioHeader::kGSOTCPv4, 1000), S::kMalformed},
      {"length field disagrees", badLength, h(VirtioHeader::kGSOTCPv4, 1000), S::kMalformed},
      {"checksum field outside", tcpPacket(false, kACK, {}, 100), csumOutside, S::kMalformed},
      {"empty", {}, VirtioHeader{}, S::kMalformed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter s;
    EXPECT_EQ(s.Load(c.h, c.pkt, kMTU), c.want);
    EXPECT_FALSE(s.Pending());
  }
}

// A packet without GSO whose checksum the device left partial is completed.
TEST(Segmenter, CompletesPartialChecksum) {
  for (bool v6 : {false, true}) {
    Bytes p = udpPacket(v6, 301);
    const std::size_t ip = ipLen(p);
    // The partial value: the folded pseudo-header sum, not complemented.
    Bytes pseudo = packet_test::withPseudo(p, ip, 17);
    // Drops the UDP segment from the end and keeps just the pseudo-header in front.
    pseudo.resize(pseudo.size() - (p.size() - ip));
    // refChecksum returns the complement, so inverting it gives back the plain sum.
    put16(p, ip + 6, std::uint16_t(~packet_test::refChecksum(pseudo)));
    VirtioHeader h;
    h.Flags = VirtioHeader::kNeedsCsum;
    h.CsumStart = std::uint16_t(ip);
    h.CsumOffset = 6;
    auto segs = segmentAll(h, p, kMTU);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_TRUE(upperChecksumOK(segs[0], 17)) << v6;
  }
}

}  // namespace
