/*
 * Checks that packet::ClampMSS lowers the MSS option of a TCP SYN to what fits the MTU and
 * otherwise leaves the bytes as they were. Each test clamps a packet in place and compares it with
 * the bytes from before or with a computed limit. A table fixes option layouts by hand, a seeded
 * loop tries random ones, and two more tests feed in cut packets and unusual IP headers. The
 * helpers locate the TCP header and read the MSS themselves, independently of the code under test.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "packet/packet.h"
#include "packet/tcp_packets.h"

namespace {

using packet_test::Bytes;
using packet_test::mssOption;
using packet_test::tcpPacket;
using packet_test::upperChecksumOK;

// The expected limits follow from this value: 1157 - 20 - 20 = 1117 for IPv4 and 1157 - 40 - 20 =
// 1097 for IPv6. The table holds them as literals, so they must change together.
constexpr int kMTU = 1157;
constexpr std::uint8_t kSYN = 0x02, kACK = 0x10;

// IPv4 counts its header length in 4-byte words, so 0x46 means 24 bytes. The packet must not be
// empty.
std::size_t tcpStart(const Bytes& p) {
  return (p[0] >> 4) == 6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
}

std::uint16_t mssAt(const Bytes& p, std::size_t optionOffset) {
  // Skips the 20 fixed TCP header bytes, then the option's kind and length; for a 20-byte IPv4
  // header and offset 0 the value is at byte 42.
  std::size_t at = tcpStart(p) + 20 + optionOffset + 2;
  return std::uint16_t(p[at] << 8 | p[at + 1]);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ClampCase {
  std::string name;
  bool v6;
  std::uint8_t flags;
  Bytes options;
  int mssOffset;       // where the MSS option starts among the options; -1: none
  std::uint16_t want;  // the MSS afterwards (when mssOffset >= 0)
};

TEST(ClampMSS, OptionLayouts) {
  const Bytes nop = {1}, eol = {0}, ws = {3, 3, 7}, sackOK = {4, 2};
  const Bytes ts = {8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
  // Offsets are the lengths of the options in front: 2 + 10 + 1 + 3 = 16 for "mss last of many".
  // Where want equals the value put in, the packet must stay untouched, because the value fits or
  // because the scan must stop before it.
  const std::vector<ClampCase> cases = {
      {"ipv4 1460 lowered", false, kSYN, mssOption(1460), 0, 1117},
      {"ipv6 1440 lowered", true, kSYN, mssOption(1440), 0, 1097},
      {"ipv4 one above", false, kSYN, mssOption(1118), 0, 1117},
      {"ipv4 equal kept", false, kSYN, mssOption(1117), 0, 1117},
      {"ipv4 1000 kept", false, kSYN, mssOption(1000), 0, 1000},
      {"ipv6 1000 kept", true, kSYN, mssOption(1000), 0, 1000},
      {"syn-ack lowered", false, kSYN | kACK, mssOption(1460), 0, 1117},
      {"ack not touched", false, kACK, mssOption(1460), 0, 1460},
      {"no options", false, kSYN, {}, -1, 0},
      {"options without mss", true, kSYN, concat({nop, nop, sackOK, ts, ws}), -1, 0},
      {"ipv4 mss at odd offset", false, kSYN, concat({nop, mssOption(1460)}), 1, 1117},
      {"ipv6 mss at odd offset", true, kSYN, concat({nop, mssOption(65535)}), 1, 1097},
      {"mss after window scale", false, kSYN, concat({ws, mssOption(1400)}), 3, 1117},
      {"mss last of many", true, kSYN, concat({sackOK, ts, nop, ws, mssOption(1460)}), 16, 1097},
      {"kind 2 of length 3 skipped", false, kSYN, concat({{2, 3, 5}, mssOption(1460)}), 3, 1117},
      {"end of options first", false, kSYN, concat({eol, mssOption(1460)}), 1, 1460},
      {"length 1 ends the scan", false, kSYN, concat({{8, 1}, mssOption(1460)}), 2, 1460},
      {"length past the header", false, kSYN, concat({{8, 40}, mssOption(1460)}), 2, 1460},
      {"only the first mss counts", false, kSYN, concat({mssOption(1000), mssOption(1460)}), 4,
       1460},
      {"mss cut by the header end", false, kSYN, {1, 1, 2, 4}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = tcpPacket(c.v6, c.flags, c.options, 5);
    Bytes before = p;
    bool changed = packet::ClampMSS(p, kMTU);
    // The -1 has to be ruled out first, or mssAt would compute a position from it.
    bool wantChange = c.mssOffset >= 0 && c.want != mssAt(before, c.mssOffset);
    EXPECT_EQ(changed, wantChange);
    if (!wantChange) {
      EXPECT_EQ(p, before);
      continue;
    }
    EXPECT_EQ(mssAt(p, c.mssOffset), c.want);
    EXPECT_TRUE(upperChecksumOK(p, 6));
    // Only the two MSS bytes and the two checksum bytes, at offset 16 of the TCP header, may
    // differ.
    std::size_t mss = tcpStart(p) + 20 + c.mssOffset + 2, sum = tcpStart(p) + 16;
    for (std::size_t i = 0; i < p.size(); i++) {
      if (i != mss && i != mss + 1 && i != sum && i != sum + 1) {
        ASSERT_EQ(p[i], before[i]) << i;
      }
    }
  }
}

// Random option layouts put the MSS value at even and odd offsets and give
// the checksum every kind of starting value.
TEST(ClampMSS, ChecksumStaysValidForRandomLayouts) {
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; i++) {
    bool v6 = i % 2;
    Bytes opts;
    for (int n = int(rng() % 4); n > 0; n--) opts.push_back(1);
    if (rng() % 2) opts.insert(opts.end(), {3, 3, std::uint8_t(rng())});
    // Taken before the option is appended, so it ranges from 0 to 6: up to three no-ops plus an
    // optional 3-byte window scale.
    int offset = int(opts.size());
    std::uint16_t mss = std::uint16_t(rng());
    auto o = mssOption(mss);
    opts.insert(opts.end(), o.begin(), o.end());
    Bytes p = tcpPacket(v6, kSYN, opts, rng() % 9);
    std::uint16_t want = std::min<int>(mss, kMTU - (v6 ? 60 : 40));
    ASSERT_EQ(packet::ClampMSS(p, kMTU), want != mss);
    ASSERT_EQ(mssAt(p, offset), want);
    ASSERT_TRUE(upperChecksumOK(p, 6)) << "mss " << mss << " offset " << offset;
  }
}

TEST(ClampMSS, TruncatedPacketsAreLeftAlone) {
  for (bool v6 : {false, true}) {
    // The MSS of 0x05b4 = 1460 is above both limits, so only the truncation can stop a change,
    // even when just payload bytes are cut off.
    Bytes full = tcpPacket(v6, kSYN, {1, 1, 1, 2, 4, 0x05, 0xb4}, 3);
    for (std::size_t n = 0; n < full.size(); n++) {
      Bytes p(full.begin(), full.begin() + std::ptrdiff_t(n));
      Bytes before = p;
      EXPECT_FALSE(packet::ClampMSS(p, kMTU)) << "length " << n;
      EXPECT_EQ(p, before);
    }
  }
}

TEST(ClampMSS, IPLayouts) {
  auto clamp = [](Bytes p) {
    bool changed = packet::ClampMSS(p, kMTU);
    return std::pair(changed, p);
  };
  const Bytes syn4 = tcpPacket(false, kSYN, mssOption(1460));
  const Bytes syn6 = tcpPacket(true, kSYN, mssOption(1460));

  {
    SCOPED_TRACE("bytes after the IPv4 total length are not part of the segment");
    Bytes p = syn4;
    p.insert(p.end(), {0xde, 0xad, 0xbe});
    auto [changed, out] = clamp(p);
    EXPECT_TRUE(changed);
    out.resize(syn4.size());
    EXPECT_TRUE(upperChecksumOK(out, 6));
  }
  {
    SCOPED_TRACE("IPv4 header with options");
    Bytes p = syn4;
    // The TCP checksum survives this insertion, since the pseudo-header covers addresses, protocol
    // and segment length but no IP options.
    p.insert(p.begin() + 20, {1, 1, 1, 0});
    p[0] = 0x46;
    packet_test::put16(p, 2, p.size());
    auto [changed, out] = clamp(p);
    EXPECT_TRUE(changed);
    EXPECT_EQ(mssAt(out, 0), 1117);
    EXPECT_TRUE(upperChecksumOK(out, 6));
  }
  struct Refused {
    std::string name;
    Bytes pkt;
  };
  std::vector<Refused> refused;
  auto edit = [&](std::string name, const Bytes& base, auto f) {
    Bytes p = base;
    f(p);
    refused.push_back({std::move(name), p});
  };
  edit("ipv4 first fragment", syn4, [](Bytes& p) { p[6] |= 0x20; });
  edit("ipv4 later fragment", syn4, [](Bytes& p) { p[7] = 1; });
  edit("ipv4 udp", syn4, [](Bytes& p) { p[9] = 17; });
  edit("ipv4 header length 16", syn4, [](Bytes& p) { p[0] = 0x44; });
  edit("ipv4 total below header", syn4, [](Bytes& p) { packet_test::put16(p, 2, 19); });
  edit("ipv4 total past the packet", syn4,
       [](Bytes& p) { packet_test::put16(p, 2, p.size() + 1); });
  // A total of 39 leaves 19 bytes after the IPv4 header, one short of a TCP header.
  edit("ipv4 segment under 20 bytes", syn4, [](Bytes& p) { packet_test::put16(p, 2, 39); });
  edit("tcp data offset 4", syn4, [](Bytes& p) { p[32] = 0x40; });
  edit("tcp data offset past the segment", syn4, [](Bytes& p) { p[32] = 0x70; });
  edit("ipv6 hop-by-hop header first", syn6, [](Bytes& p) { p[6] = 0; });
  // The true payload length is the size minus 40, so this claims one byte too many.
  edit("ipv6 payload past the packet", syn6,
       [](Bytes& p) { packet_test::put16(p, 4, p.size() - 39); });
  edit("version 5", syn4, [](Bytes& p) { p[0] = 0x55; });
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto [changed, out] = clamp(r.pkt);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out, r.pkt);
  }
}

}  // namespace
